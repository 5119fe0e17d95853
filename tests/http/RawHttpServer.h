#pragma once
// A bare TCP server on 127.0.0.1 that answers each connection with a script, for the faults a
// real HTTP server does not make: bytes past the announced length, a body that stops and
// keeps the connection open, a server that accepts and never answers. Every connection runs
// the script on a thread of its own; the destructor shuts every connection and joins.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_support {

class RawHttpServer {
public:
    class Connection {
    public:
        Connection(RawHttpServer& server, int fd) : m_server(server), m_fd(fd) {}
        // Reads one request head (up to the blank line); false when the peer closed first or
        // the server stops. Bytes after the head are kept for the next call.
        bool read_request(std::string* head = nullptr) {
            for (;;) {
                if (auto end = m_pending.find("\r\n\r\n"); end != std::string::npos) {
                    if (head) *head = m_pending.substr(0, end + 4);
                    m_pending.erase(0, end + 4);
                    ++m_server.m_requests;
                    return true;
                }
                if (!wait_readable(-1)) return false;
                char buffer[4096];
                const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
                if (got <= 0) return false;
                m_pending.append(buffer, static_cast<std::size_t>(got));
            }
        }
        void write(std::string_view bytes) {
            while (!bytes.empty()) {
                const ssize_t sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                if (sent <= 0) return;
                bytes.remove_prefix(static_cast<std::size_t>(sent));
            }
        }
        // Keeps the connection open, reading nothing, until the peer closes it or the server
        // stops.
        void hold() {
            while (wait_readable(-1)) {
                char byte;
                if (::recv(m_fd, &byte, 1, MSG_PEEK) <= 0) return;
                ::usleep(1000);
            }
        }
        // Waits up to `ms` (-1: for ever) for bytes or the end of the connection; false when the
        // server stops.
        bool wait_readable(int ms) {
            pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_server.m_stop_pipe[0], POLLIN, 0}};
            if (::poll(fds, 2, ms) < 0) return false;
            return (fds[1].revents & POLLIN) == 0;
        }

    private:
        RawHttpServer& m_server;
        int m_fd;
        std::string m_pending;
    };
    // The script for connection number `index` (from 0).
    using Script = std::function<void(Connection&, int index)>;

    explicit RawHttpServer(Script script) : m_script(std::move(script)) {
        if (::pipe(m_stop_pipe) != 0) throw std::runtime_error("raw server: pipe failed");
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listen, 16) != 0 || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("raw server: cannot listen on 127.0.0.1");
        m_port = ntohs(address.sin_port);
        m_acceptor = std::thread([this] { accept_loop(); });
    }

    ~RawHttpServer() {
        const char stop = 's';
        [[maybe_unused]] auto ignored = ::write(m_stop_pipe[1], &stop, 1);
        m_acceptor.join();
        {
            std::lock_guard lock(m_mutex);
            for (int fd : m_fds) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& thread : m_threads) thread.join();
        for (int fd : m_fds) ::close(fd);
        ::close(m_listen);
        ::close(m_stop_pipe[0]);
        ::close(m_stop_pipe[1]);
    }
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
    }
    int port() const { return m_port; }
    int connections() const { return m_connections.load(); }
    int requests() const { return m_requests.load(); }

private:
    void accept_loop() {
        for (;;) {
            pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_stop_pipe[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) return;
            const int fd = ::accept(m_listen, nullptr, nullptr);
            if (fd < 0) continue;
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            const int index = m_connections++;
            std::lock_guard lock(m_mutex);
            m_fds.push_back(fd);
            m_threads.emplace_back([this, fd, index] {
                Connection connection(*this, fd);
                m_script(connection, index);
                ::shutdown(fd, SHUT_WR);
            });
        }
    }

    Script m_script;
    int m_stop_pipe[2] = {-1, -1};
    int m_listen = -1;
    int m_port = 0;
    std::atomic<int> m_connections{0};
    std::atomic<int> m_requests{0};
    std::mutex m_mutex;
    std::vector<int> m_fds;
    std::vector<std::thread> m_threads;
    std::thread m_acceptor;
};

// "HTTP/1.1 200 OK" with the given Content-Length, then `body`.
inline std::string raw_answer(std::size_t content_length, std::string_view body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content_length) +
           "\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(body);
}

}  // namespace testing_support
