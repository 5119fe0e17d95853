/*
 * Runs rclone as a child process that serves a WebDAV folder, for tests that need a real remote.
 * Starting picks a port, writes a matching client configuration, launches the child and polls with
 * TCP connects until one succeeds. The work folder passed in then anchors the served folder,
 * cache, configuration and log. The request query reads nothing but that log, so it depends on
 * start having run and on the child's "-v" output.
 */
#include "support/RcloneWebdav.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace testing_support {

namespace {

// Binding with port 0 lets the kernel choose a free port, which getsockname reads back. The socket
// is closed again so that rclone can bind the port; 0 means failure.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// Connects and hangs up without sending a request, so probing adds no method line to the log.
bool accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

std::string rclone_program() {
    for (const char* candidate : {"/usr/bin/rclone", "/usr/local/bin/rclone"})
        if (::access(candidate, X_OK) == 0) return candidate;
    return {};
}

}  // namespace

bool RcloneWebdav::start(const std::filesystem::path& work) {
    std::string program = rclone_program();
    if (program.empty()) {
        m_error = "rclone is not installed";
        return false;
    }
    m_work = work;
    std::filesystem::create_directories(served());
    // With a write cache that uploads on close, the served folder replaces a file whole, as a
    // production remote must (without it rclone writes into the file a reader may be reading).
    // The port is free when picked but could be taken before rclone binds it: try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = free_port();
        // Rewritten on each attempt because the port changes. The temporary stream closes at the
        // end of the statement, so the file is complete before rclone starts.
        std::ofstream(config()) << "[dav]\ntype = webdav\nurl = http://127.0.0.1:" << m_port << "/\nvendor = other\n";
        m_process.start({program, "serve", "webdav", served().string(), "--addr", "127.0.0.1:" + std::to_string(m_port),
                         "--config", "/dev/null", "--vfs-cache-mode", "writes", "--vfs-write-back", "0s", "--cache-dir",
                         (m_work / "cache").string(), "-v"},
                        m_work / "serve.out", m_work / "serve.log");
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (accepts(m_port)) return true;
            // The short wait also paces the polling loop.
            if (m_process.wait(0.05)) break;  // it ended: the port was taken
        }
        stop();
    }
    m_error = "rclone serve webdav did not accept connections on 127.0.0.1";
    return false;
}

void RcloneWebdav::stop() {
    if (!m_process.running()) return;
    m_process.kill(SIGTERM);
    if (!m_process.wait(5)) {
        m_process.kill(SIGKILL);
        m_process.wait(5);
    }
}

std::vector<std::string> RcloneWebdav::requests(const std::string& method) const {
    // "2024/01/01 10:00:00 INFO  : /pub/a.bin: PUT from 127.0.0.1:5000"
    std::ifstream log(m_work / "serve.log");
    std::vector<std::string> found;
    const std::string marker = ": " + method + " from ";
    for (std::string line; std::getline(log, line);) {
        // In the sample line "INFO  : " starts at 20 and the marker at 38, so the path is the 10
        // characters from 28.
        auto at = line.find(marker);
        auto start = line.find("INFO  : ");
        if (at == std::string::npos || start == std::string::npos || start + 8 > at) continue;
        found.push_back(line.substr(start + 8, at - start - 8));
    }
    return found;
}

}  // namespace testing_support
