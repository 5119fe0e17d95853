#pragma once
// A client that stands in for another while that one is loaded on a background thread, so that
// a program starts without loading the HTTP library and its libraries first (the runner: its
// first request comes long after its first frame).
//
// The loader runs on a thread of its own from the first call that moves requests (send(),
// pump(), wait(), run_until(), start_pending()), which in a program is its first frame at the
// latest: not at once, since loading libraries holds the dynamic loader's lock, which the
// program's own start-up (starting threads, opening libraries) would then wait for. The loader
// loads what the client needs and says how to make it. The client is then made, configured and
// handed the waiting requests on the thread that owns this one, the first time that thread calls
// into it once loading is over (a pump, at the latest); from then on every call goes straight to
// it. Nothing here waits for the loader beyond what a call may wait anyway (wait() up to its
// time, run_until() up to its deadline).
// Until the hand-over:
//   - send() keeps the request; it starts at the hand-over, and its completion comes on a pump
//     as the real client's do, never inside send().
//   - in_flight() and transferring() count the kept requests.
//   - use_http2_prior_knowledge(), limit_connections_per_host() and the finished observers are
//     kept and given to the client, in order, before the first request.
// A load that fails (or a client that cannot be made) fails every kept and later request on the
// next pump as a connection error that gives the loader's reason; the reason is also logged once.
// Main thread only (the thread that made it; checked), as every client.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/http/CurlHttpOptions.h"
#include "engine/http/HttpClient.h"

namespace engine {

class LoadingHttpClient final : public HttpClient {
public:
    // What the loader yields: how to make the client (called once, on the owning thread), or,
    // when `make` is empty, why there is none.
    struct Loaded {
        std::function<std::unique_ptr<HttpClient>()> make;
        std::string error;
    };
    // Runs on the background thread; an exception from it is a failed load.
    using Loader = std::function<Loaded()>;

    explicit LoadingHttpClient(Loader loader);
    // Waits for a load that began to end (a load is not stopped halfway); kept requests stay
    // unfinished, as a client's running ones do when it goes.
    ~LoadingHttpClient() override;
    LoadingHttpClient(const LoadingHttpClient&) = delete;
    LoadingHttpClient& operator=(const LoadingHttpClient&) = delete;

    void send(std::shared_ptr<HttpRequest> request) override;
    void pump() override;
    void wait(double max_seconds) override;
    void run_until(std::chrono::steady_clock::time_point deadline) override;
    std::size_t in_flight() const override;
    std::size_t transferring() const override;
    void start_pending() override;
    void hold_starts() override;
    void release_starts(HeldStart when) override;
    void use_http2_prior_knowledge(const std::string& origin) override;
    void limit_connections_per_host(std::size_t count) override;
    void add_finished_observer(FinishedObserver observer) override;

private:
    // On the owning thread: once loading is over, makes and configures the client (or takes
    // the failure) the first time. True when that is done, whichever way it went.
    bool settle();
    // Starts the loader's thread, the first time.
    void begin_loading();
    void hand_over(std::unique_ptr<HttpClient> client);
    void fail_kept();
    void check_thread(const char* call) const;

    std::thread::id m_owner = std::this_thread::get_id();
    std::unique_ptr<HttpClient> m_client;
    bool m_settled = false;
    std::string m_failure;  // after a failed load: why
    std::vector<std::shared_ptr<HttpRequest>> m_kept;
    std::vector<bool> m_holds;  // per hold of starts: whether the loaded client was given it
    std::vector<std::string> m_http2_origins;
    std::optional<std::size_t> m_connection_limit;
    std::vector<FinishedObserver> m_observers;

    Loader m_loader;  // until its thread takes it
    // Shared with the loader's thread: its result, published by m_loaded.
    std::mutex m_mutex;
    std::condition_variable m_loaded_changed;
    std::atomic<bool> m_loaded{false};
    Loaded m_result;
    std::thread m_loading;
};

// The libcurl client (engine/http/CurlHttpClient.h) from its library, lib/libengine_http_curl.so:
// loaded on a background thread (found beside the engine's library, else by the loader's search,
// and initialised there when libcurl's initialisation is thread-safe), made on this thread.
std::unique_ptr<HttpClient> make_loading_curl_http_client(CurlHttpOptions options);
// The same, loaded and made now on this thread (the engine's client when it is given none);
// IoError, with the loader's reason, when the library cannot be loaded or the client made.
std::unique_ptr<HttpClient> load_curl_http_client(CurlHttpOptions options);

}  // namespace engine
