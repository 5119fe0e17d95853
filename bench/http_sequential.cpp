// Sequential GETs of small files from a local server, unpaced: request, run frames until it is
// done, next. Reports files per second and how many TCP connections the server accepted (one
// when keep-alive works).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/Engine.h"
#include "engine/http/CurlHttpClient.h"
#include "engine/http/HttpRequest.h"

namespace {

constexpr int kFiles = 2000;
constexpr std::size_t kFileSize = 4096;

// httplib hands each accepted socket to its task queue once: counting jobs counts connections.
class CountingQueue final : public httplib::TaskQueue {
public:
    explicit CountingQueue(std::atomic<int>& accepted) : m_accepted(accepted), m_pool(4) {}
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
        for (int i = 0; i < kFiles; ++i) m_files.emplace_back(kFileSize, static_cast<char>('a' + i % 26));
        m_server.new_task_queue = [this] { return new CountingQueue(m_connections); };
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
        m_port = m_server.bind_to_any_port("127.0.0.1");
        if (m_port <= 0) throw std::runtime_error("cannot bind 127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        for (int i = 0; i < 5000 && !m_server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FileServer() {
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

void SequentialGets(benchmark::State& state) {
    FileServer server;
    double failures = 0;
    {
        engine::EngineOptions options;
        options.pacing = engine::Pacing::Unpaced;
        options.http = engine::make_curl_http_client();
        engine::Engine eng(std::move(options));
        for (auto _ : state) {
            int index = 0;
            auto request = engine::HttpRequest::get(server.url(index));
            eng.http().send(request);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
            eng.run([&] {
                if (!request->done()) return std::chrono::steady_clock::now() > deadline;
                if (request->result() != engine::HttpResult::Success || request->bytes().size() != kFileSize) ++failures;
                if (++index == kFiles) return true;
                request = engine::HttpRequest::get(server.url(index));
                eng.http().send(request);
                return false;
            });
        }
    }  // the client closes its connection before the server stops
    state.counters["files_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kFiles, benchmark::Counter::kIsRate);
    state.counters["tcp_connections"] = server.connections();
    state.counters["failures"] = failures;
}

BENCHMARK(SequentialGets)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
