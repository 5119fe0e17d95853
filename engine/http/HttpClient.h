#pragma once
// The HTTP request facility: requests run without blocking; pump() is called once per frame by
// the frame loop, moves transfers forward and marks finished requests done. A request is never
// finished inside send().
#include <functional>
#include <memory>

#include "engine/http/HttpRequest.h"

namespace engine {

class HttpClient {
public:
    virtual ~HttpClient() = default;
    virtual void send(std::shared_ptr<HttpRequest> request) = 0;
    // Non-blocking: advances transfers and finishes those that completed.
    virtual void pump() = 0;
    // Blocks up to `max_seconds` waiting for network activity (used by unpaced loops so they do
    // not spin while only transfers are pending); returns at once when nothing is in flight.
    virtual void wait(double max_seconds) { (void)max_seconds; }
    virtual std::size_t in_flight() const = 0;
    // Starts queued transfers and moves them forward now, without finishing any request:
    // completions still wait for the next pump(). Lets a chain of downloads send the next one
    // at once without giving up one frame per request.
    virtual void start_pending() {}

    // Observers of finished requests (the runner writes them to its events file).
    using FinishedObserver = std::function<void(const HttpRequest&)>;
    void add_finished_observer(FinishedObserver observer) { m_observers.push_back(std::move(observer)); }

protected:
    void notify_finished(const HttpRequest& request) {
        for (auto& observer : m_observers) observer(request);
    }

private:
    std::vector<FinishedObserver> m_observers;
};

// The real client over one libcurl multi handle (engine/http/CurlHttpClient.cpp).
std::unique_ptr<HttpClient> make_curl_http_client();

}  // namespace engine
