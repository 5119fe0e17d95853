#pragma once
// The HTTP request facility. What the frame thread can rely on:
//   - send() starts the transfer at once (a local file or a refused address waits for the next
//     pump) and never finishes a request: a completion is never delivered inside send().
//   - pump() runs once per frame: it moves transfers forward and delivers the completions of
//     those that ended since the last pump, so a completion comes in the first frame after
//     its transfer ended. Right after run_until() it only delivers: the transfers have just
//     been moved forward, and the frame's time is the game's.
//   - Between frames the paced loop hands the rest of the frame to run_until(), which waits on
//     the transfer sockets and moves transfers forward until the next frame is due; the
//     unpaced loop calls wait() instead.
//   - Nothing here blocks on download work. A body sink that cannot take more bytes pauses
//     its transfer (resumed on a later pump or by the sink's wake-up), and a request with a
//     sink completes only once the sink is drained, so reading the sink in the completion
//     never waits for its threads.
// All of it on the thread that made the client (main thread only; checked).
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "engine/http/HttpRequest.h"

namespace engine {

class HttpClient {
public:
    virtual ~HttpClient() = default;
    virtual void send(std::shared_ptr<HttpRequest> request) = 0;
    // Non-blocking: advances transfers and finishes those that completed.
    virtual void pump() = 0;
    // Blocks up to `max_seconds` waiting for network activity and moves the transfers forward
    // (used by unpaced loops so they do not spin while only transfers are pending); returns at
    // once when a completion is ready to be delivered. Completions wait for the next pump().
    virtual void wait(double max_seconds) { (void)max_seconds; }
    // Between frames: waits on the transfers and moves them forward until `deadline`, without
    // delivering any completion. The default only sleeps.
    virtual void run_until(std::chrono::steady_clock::time_point deadline) { std::this_thread::sleep_until(deadline); }
    // Requests sent and not yet delivered.
    virtual std::size_t in_flight() const = 0;
    // Requests whose transfer is still going on (not ended, or ended and not yet drained).
    virtual std::size_t transferring() const { return in_flight(); }
    // Moves transfers forward now, without finishing any request. send() already starts a
    // transfer; kept for callers that want another step at once.
    virtual void start_pending() {}
    // Between hold_starts() and the matching release_starts(), send() only queues: the
    // transfers sent meanwhile start together when the last hold is released, in one step
    // instead of one each (the frame holds them while game code runs, which may send many).
    // With HeldStart::InRunUntil they start instead at the beginning of the next run_until() (or
    // whatever moves transfers first): the paced loop's time between frames, not the game's.
    enum class HeldStart { Now, InRunUntil };
    virtual void hold_starts() {}
    virtual void release_starts(HeldStart when = HeldStart::Now) { (void)when; }
    // Plain http:// requests to `origin` ("http://host:port") speak HTTP/2 from their first
    // byte, without negotiating it (a server set up for that speaks nothing else). Requests
    // sent at once to a server that speaks HTTP/2 share one connection, over TLS too.
    virtual void use_http2_prior_knowledge(const std::string& origin) { (void)origin; }
    // At most `count` connections to any one host and port (0: no limit): a transfer beyond
    // them waits for one to come free instead of opening another.
    virtual void limit_connections_per_host(std::size_t count) { (void)count; }

    // Observers of finished requests (the runner writes them to its events file), each called
    // after the request finished, in the order they were added. A client that forwards to
    // another hands them on.
    using FinishedObserver = std::function<void(const HttpRequest&)>;
    virtual void add_finished_observer(FinishedObserver observer) { m_observers.push_back(std::move(observer)); }

protected:
    void notify_finished(const HttpRequest& request) {
        for (auto& observer : m_observers) observer(request);
    }

private:
    std::vector<FinishedObserver> m_observers;
};

// The real client is the libcurl one (engine/http/CurlHttpClient.h, a library of its own); the
// engine loads it (engine/http/LoadingHttpClient.h) when it is not handed a client.

}  // namespace engine
