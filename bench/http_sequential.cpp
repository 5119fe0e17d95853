// Sequential GETs of small files from a local server, unpaced: request, run frames until it is
// done, next; against one curl process fetching the same files one after another over its one
// connection, the same kept-alive transfer without an engine. Goal: at least 0.5 of curl's files
// per second, over exactly one TCP connection (counted by the server).
//   bench-http-sequential [--help]
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/Processes.h"
#include "bench/support/Verdict.h"
#include "engine/core/Engine.h"
#include "engine/http/CurlHttpClient.h"
#include "engine/http/HttpRequest.h"

namespace {

// Runs a local HTTP server on its own thread and times two clients fetching the same in-memory
// files from it in alternating rounds. The server's task queue adds to an atomic counter for each
// accepted connection; each client run reads the counter before and after itself, so the
// difference is its own connections. One client is driven by a predicate that the engine's loop
// polls, the other is a child process reading a generated config file. The fastest round of each
// gives the rates, while failures are summed over all rounds.
constexpr int kFiles = 2000;
constexpr std::size_t kFileSize = 4096;

// httplib hands each accepted socket to its task queue once: counting jobs counts connections.
class CountingQueue final : public httplib::TaskQueue {
public:
    explicit CountingQueue(std::atomic<int>& accepted) : m_accepted(accepted), m_pool(4) {}
    // Counts before handing the job on, so a connection is already counted by the time its first
    // response can reach the client.
    void enqueue(std::function<void()> job) override {
        ++m_accepted;
        m_pool.enqueue(std::move(job));
    }
    void shutdown() override { m_pool.shutdown(); }

private:
    std::atomic<int>& m_accepted;
    httplib::ThreadPool m_pool;
};

class FileServer {
public:
    FileServer() {
        // File i is one letter repeated: file 0 is all 'a', file 27 all 'b'.
        for (int i = 0; i < kFiles; ++i) m_files.emplace_back(kFileSize, static_cast<char>('a' + i % 26));
        m_server.new_task_queue = [this] { return new CountingQueue(m_connections); };
        // httplib closes a connection once it has served this many requests. The limit must stay
        // above kFiles, or a client would have to reconnect in mid-run and the connection count
        // would exceed 1.
        m_server.set_keep_alive_max_count(1000000);
        m_server.set_tcp_nodelay(true);
        m_server.Get(R"(/files/(\d+)\.bin)", [this](const httplib::Request& request, httplib::Response& response) {
            const auto index = static_cast<std::size_t>(std::stoul(request.matches[1]));
            if (index >= m_files.size()) {
                response.status = 404;
                return;
            }
            response.set_content(m_files[index], "application/octet-stream");
        });
        // Binding comes before the thread starts, so the port is known, and url() usable, as soon
        // as the constructor returns.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        if (m_port <= 0) throw std::runtime_error("cannot bind 127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        for (int i = 0; i < 5000 && !m_server.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FileServer() {
        // stop() makes listen_after_bind() return, which lets the join finish. The join must come
        // before the members are destroyed, as the thread uses them.
        m_server.stop();
        m_thread.join();
    }
    std::string url(int index) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + "/files/" + std::to_string(index) + ".bin";
    }
    int connections() const { return m_connections.load(); }

private:
    std::vector<std::string> m_files;
    httplib::Server m_server;
    std::atomic<int> m_connections{0};
    int m_port = -1;
    std::thread m_thread;
};

struct Fetched {
    double seconds = 0;
    int connections = 0;
    int failures = 0;
};

// Ours: every file in turn through the engine's HTTP client, frames run until each is done.
Fetched ours(FileServer& server) {
    Fetched out;
    const int before = server.connections();
    {
        engine::EngineOptions options;
        options.pacing = engine::Pacing::Unpaced;
        options.http = engine::make_curl_http_client();
        engine::Engine eng(std::move(options));
        int index = 0;
        // The clock starts once the engine is built and stops before it is destroyed, so neither
        // is part of the time.
        auto start = std::chrono::steady_clock::now();
        auto request = engine::HttpRequest::get(server.url(index));
        eng.http().send(request);
        const auto deadline = start + std::chrono::minutes(2);
        // Returning true ends the loop. A new request is sent only after the previous one is done,
        // so there is never more than one in flight.
        eng.run([&] {
            if (!request->done()) return std::chrono::steady_clock::now() > deadline;
            if (request->result() != engine::HttpResult::Success || request->bytes().size() != kFileSize)
                ++out.failures;
            // index counts finished fetches, failed ones included.
            if (++index == kFiles) return true;
            request = engine::HttpRequest::get(server.url(index));
            eng.http().send(request);
            return false;
        });
        out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Reached only at the deadline: stopping at index 1500 adds the 500 files never finished
        // to the failures already counted.
        if (index != kFiles) out.failures += kFiles - index;
    }  // the client closes its connection before the count is read
    out.connections = server.connections() - before;
    return out;
}

// One curl process over the same files, each written to /dev/null.
Fetched with_curl(FileServer& server, const std::string& config) {
    {
        // The inner block closes the stream, so the whole config is on disk before curl reads it.
        std::ofstream out(config);
        for (int i = 0; i < kFiles; ++i) out << "url = \"" << server.url(i) << "\"\noutput = \"/dev/null\"\n";
    }
    Fetched out;
    const int before = server.connections();
    auto run = bench::run_process({"curl", "-s", "--fail", "-K", config});
    out.seconds = run.wall_seconds;
    // One exit status covers the whole run and cannot say which file failed, so a nonzero one
    // counts all files as failed.
    out.failures = run.exit_status == 0 ? 0 : kFiles;
    out.connections = server.connections() - before;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        std::printf(
            "usage: bench-http-sequential\n\nFetches %d files of %zu bytes one after another from a server "
            "on 127.0.0.1,\nwith the engine's client and with one curl process, five times in turns, and "
            "prints\nthe best files/s of each (goal: ours >= 0.5 of curl's, over one connection).\n",
            kFiles, kFileSize);
        return std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
    }
    try {
        FileServer server;
        const std::string config = "/tmp/torva-bench-http-" + std::to_string(::getpid()) + ".cfg";
        Fetched best_ours, best_curl;
        best_ours.seconds = best_curl.seconds = 1e9;
        int ours_connections = 0, failures = 0;
        for (int round = 0; round < 5; ++round) {
            Fetched a = ours(server), b = with_curl(server, config);
            failures += a.failures + b.failures;
            // Keeps the highest count of any round: a single round with two connections misses the
            // goal, even if another round was faster.
            ours_connections = std::max(ours_connections, a.connections);
            if (a.seconds < best_ours.seconds) best_ours = a;
            if (b.seconds < best_curl.seconds) best_curl = b;
        }
        std::remove(config.c_str());
        // Example: 1.0 s against curl's 0.5 s is 2000 against 4000 files/s, a ratio of 0.50, which
        // just meets the goal.
        const double ours_rate = kFiles / best_ours.seconds, curl_rate = kFiles / best_curl.seconds;
        std::printf("ours : %.0f files/s, %d connection(s) per run\n", ours_rate, ours_connections);
        std::printf("curl : %.0f files/s (one process), %d connection(s)\n", curl_rate, best_curl.connections);
        if (failures) std::printf("failed fetches: %d\n", failures);
        bench::verdict(bench::format("%d sequential GETs of %zu bytes", kFiles, kFileSize),
                       bench::format("%.2fx curl's files/s, %d connection%s", ours_rate / curl_rate, ours_connections,
                                     ours_connections == 1 ? "" : "s"),
                       ">= 0.50x over exactly 1 connection",
                       failures == 0 && ours_rate / curl_rate >= 0.5 && ours_connections == 1);
        // The exit status reflects failed fetches only; a missed speed or connection goal still
        // returns 0.
        return failures == 0 ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench-http-sequential: %s\n", error.what());
        return 1;
    }
}
