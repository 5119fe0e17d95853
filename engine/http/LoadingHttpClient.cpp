#include "engine/http/LoadingHttpClient.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "engine/core/Errors.h"
#include "engine/http/CurlHttpLibrary.h"
#include "engine/http/UrlEncoding.h"
#include "engine/log/Log.h"

namespace engine {

LoadingHttpClient::LoadingHttpClient(Loader loader) : m_loader(std::move(loader)) {}

void LoadingHttpClient::begin_loading() {
    if (m_loading.joinable()) return;
    m_loading = std::thread([this, loader = std::move(m_loader)] {
        Loaded loaded;
        try {
            loaded = loader();
        } catch (...) {
            loaded = Loaded{{}, describe_current_exception()};
        }
        if (!loaded.make && loaded.error.empty()) loaded.error = "the loader gave no client";
        {
            std::lock_guard lock(m_mutex);
            m_result = std::move(loaded);
            m_loaded.store(true, std::memory_order_release);
        }
        m_loaded_changed.notify_all();
    });
}

LoadingHttpClient::~LoadingHttpClient() {
    if (m_loading.joinable()) m_loading.join();
    m_client.reset();
}

void LoadingHttpClient::check_thread(const char* call) const {
    if (std::this_thread::get_id() != m_owner)
        throw std::logic_error(std::string("HttpClient::") + call + " called off the thread that owns the client");
}

bool LoadingHttpClient::settle() {
    if (m_settled) return true;
    if (!m_loaded.load(std::memory_order_acquire)) return false;
    m_settled = true;
    Loaded loaded;
    {
        std::lock_guard lock(m_mutex);
        loaded = std::move(m_result);
    }
    std::unique_ptr<HttpClient> client;
    if (loaded.make) {
        try {
            client = loaded.make();
            if (!client) loaded.error = "the loader made no client";
        } catch (...) {
            loaded.error = describe_current_exception();
        }
    }
    if (client) {
        hand_over(std::move(client));
    } else {
        m_failure = std::move(loaded.error);
        Log::error("HTTP: no client: " + m_failure);
    }
    return true;
}

void LoadingHttpClient::hand_over(std::unique_ptr<HttpClient> client) {
    m_client = std::move(client);
    for (const auto& origin : m_http2_origins) m_client->use_http2_prior_knowledge(origin);
    if (m_connection_limit) m_client->limit_connections_per_host(*m_connection_limit);
    for (auto& observer : m_observers) m_client->add_finished_observer(std::move(observer));
    m_http2_origins.clear();
    m_observers.clear();
    auto kept = std::exchange(m_kept, {});
    for (auto& request : kept) m_client->send(std::move(request));
}

void LoadingHttpClient::fail_kept() {
    // Requests sent from a completion below fail on the next pump, as with any client.
    auto kept = std::exchange(m_kept, {});
    for (auto& request : kept) {
        if (!request->sent()) request->mark_sent();
        request->finish(HttpResult::ConnectionError, 0,
                        "No HTTP client for " + redact_address(request->url()) + ": " + m_failure);
        run_guarded("HTTP observer", [&] {
            for (auto& observer : m_observers) observer(*request);
        });
    }
}

void LoadingHttpClient::send(std::shared_ptr<HttpRequest> request) {
    if (!request) throw NullReferenceError("HttpClient::send: no request");
    check_thread("send");
    begin_loading();
    if (settle() && m_client) return m_client->send(std::move(request));
    if (request->sent() || std::find(m_kept.begin(), m_kept.end(), request) != m_kept.end())
        throw std::logic_error("HTTP request sent twice: " + request->url());
    // Marked once it can go no further; until then the client it goes to marks it.
    if (m_settled) request->mark_sent();
    m_kept.push_back(std::move(request));
}

void LoadingHttpClient::pump() {
    check_thread("pump");
    begin_loading();
    settle();
    if (m_client) return m_client->pump();
    if (m_settled) fail_kept();
}

void LoadingHttpClient::wait(double max_seconds) {
    check_thread("wait");
    begin_loading();
    if (!settle()) {
        // Until loading ends, or for the time given, whichever is first.
        std::unique_lock lock(m_mutex);
        m_loaded_changed.wait_for(lock, std::chrono::duration<double>(std::max(max_seconds, 0.0)),
                                  [&] { return m_loaded.load(std::memory_order_acquire); });
        lock.unlock();
        // The kept requests start now; what they bring waits for the pumps.
        settle();
        return;
    }
    if (m_client) m_client->wait(max_seconds);
    // After a failed load the failures are ready for the next pump: nothing to wait for.
}

void LoadingHttpClient::run_until(std::chrono::steady_clock::time_point deadline) {
    check_thread("run_until");
    begin_loading();
    if (!settle()) {
        std::unique_lock lock(m_mutex);
        m_loaded_changed.wait_until(lock, deadline, [&] { return m_loaded.load(std::memory_order_acquire); });
        lock.unlock();
        if (!settle()) return;  // the deadline came first
    }
    if (m_client) m_client->run_until(deadline);
    else std::this_thread::sleep_until(deadline);
}

std::size_t LoadingHttpClient::in_flight() const { return m_client ? m_client->in_flight() : m_kept.size(); }

std::size_t LoadingHttpClient::transferring() const {
    if (m_client) return m_client->transferring();
    // After a failed load the kept requests have nothing left to transfer.
    return m_settled ? 0 : m_kept.size();
}

void LoadingHttpClient::start_pending() {
    check_thread("start_pending");
    begin_loading();
    if (settle() && m_client) m_client->start_pending();
}

void LoadingHttpClient::hold_starts() {
    check_thread("hold_starts");
    // The client may load while held: only the holds it was given are released to it.
    const bool forwarded = settle() && m_client;
    if (forwarded) m_client->hold_starts();
    m_holds.push_back(forwarded);
}

void LoadingHttpClient::release_starts(HeldStart when) {
    check_thread("release_starts");
    if (m_holds.empty()) throw std::logic_error("HttpClient::release_starts without a hold");
    const bool forwarded = m_holds.back();
    m_holds.pop_back();
    if (forwarded) m_client->release_starts(when);
}

void LoadingHttpClient::use_http2_prior_knowledge(const std::string& origin) {
    check_thread("use_http2_prior_knowledge");
    if (settle() && m_client) return m_client->use_http2_prior_knowledge(origin);
    m_http2_origins.push_back(origin);
}

void LoadingHttpClient::limit_connections_per_host(std::size_t count) {
    check_thread("limit_connections_per_host");
    if (settle() && m_client) return m_client->limit_connections_per_host(count);
    m_connection_limit = count;
}

void LoadingHttpClient::add_finished_observer(FinishedObserver observer) {
    check_thread("add_finished_observer");
    if (settle() && m_client) return m_client->add_finished_observer(std::move(observer));
    m_observers.push_back(std::move(observer));
}

namespace {

// The folder of the engine's own library: the client's library is installed beside it.
std::string engine_library_folder() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&load_curl_http_client), &info) == 0 || !info.dli_fname) return {};
    std::string path = info.dli_fname;
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Loads the library and initialises libcurl where that is thread-safe; the client itself is
// made by the returned function, on the thread that calls it.
LoadingHttpClient::Loaded load_curl_library(CurlHttpOptions options) {
    // Beside the engine's library, else wherever the loader's search finds it.
    std::string file = engine_library_folder() + curl_library::kFileName;
    if (::access(file.c_str(), R_OK) != 0) file = curl_library::kFileName;
    // Every binding now, on the loading thread, rather than on the main thread as each
    // function is first called.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = ::dlerror();
        return {{},
                std::string("cannot load the libcurl client: ") + (reason ? reason : file + ": unknown loader error")};
    }
    auto prepare = reinterpret_cast<curl_library::Prepare>(::dlsym(handle, curl_library::kPrepareSymbol));
    auto make = reinterpret_cast<curl_library::Make>(::dlsym(handle, curl_library::kMakeSymbol));
    if (!prepare || !make) {
        ::dlclose(handle);
        return {{}, "cannot load the libcurl client: " + file + " has no " + curl_library::kMakeSymbol};
    }
    // The library stays loaded: the clients' code is in it.
    std::string error;
    if (!prepare(&error)) return {{}, "cannot initialise libcurl: " + error};
    return {[make, options = std::move(options)]() -> std::unique_ptr<HttpClient> {
                std::string why;
                HttpClient* client = make(&options, &why);
                if (!client) throw IoError("cannot make the libcurl client: " + why);
                return std::unique_ptr<HttpClient>(client);
            },
            {}};
}

}  // namespace

std::unique_ptr<HttpClient> make_loading_curl_http_client(CurlHttpOptions options) {
    return std::make_unique<LoadingHttpClient>(
        [options = std::move(options)]() mutable { return load_curl_library(std::move(options)); });
}

std::unique_ptr<HttpClient> load_curl_http_client(CurlHttpOptions options) {
    auto loaded = load_curl_library(std::move(options));
    if (!loaded.make) throw IoError(loaded.error);
    return loaded.make();
}

}  // namespace engine
