// The client that stands in while the real one loads, with a scripted loader and client: the
// load starts with the first request, not with configuring; what is sent before the hand-over
// starts at it and finishes on a pump, never inside send(); the configuration reaches the
// client before its first request; waiting stays within its bound;
// a load that fails fails every request with the loader's reason.
#include "engine/http/LoadingHttpClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/core/Errors.h"
#include "engine/http/HttpRequest.h"
#include "engine/log/Log.h"

namespace {

using namespace std::chrono_literals;
using namespace engine;
using Clock = std::chrono::steady_clock;
using Calls = std::vector<std::string>;

// Writes every call into the shared log; a pump finishes what was sent before it.
class ScriptedClient final : public HttpClient {
public:
    explicit ScriptedClient(Calls& log) : m_log(log) {}
    void send(std::shared_ptr<HttpRequest> request) override {
        request->mark_sent();
        m_log.push_back("send " + request->url());
        m_sent.push_back(std::move(request));
    }
    void pump() override {
        m_log.push_back("pump");
        for (auto& request : std::exchange(m_sent, {})) {
            request->finish(HttpResult::Success, 200, {});
            notify_finished(*request);
        }
    }
    void wait(double) override { m_log.push_back("wait"); }
    std::size_t in_flight() const override { return m_sent.size(); }
    void use_http2_prior_knowledge(const std::string& origin) override { m_log.push_back("http2 " + origin); }
    void limit_connections_per_host(std::size_t count) override { m_log.push_back("limit " + std::to_string(count)); }
    void add_finished_observer(FinishedObserver observer) override {
        m_log.push_back("observer");
        HttpClient::add_finished_observer(std::move(observer));
    }

private:
    Calls& m_log;
    std::vector<std::shared_ptr<HttpRequest>> m_sent;
};

class LoadingHttpClientTest : public ::testing::Test {
protected:
    ~LoadingHttpClientTest() override {
        open_gate();  // a failed case must not leave the loader waiting
        client.reset();
    }

    // A client whose loader yields `loaded` once the gate opens.
    void start(LoadingHttpClient::Loaded loaded) {
        client = std::make_unique<LoadingHttpClient>([this, loaded = std::move(loaded)] {
            began = true;
            m_opened.wait();
            return loaded;
        });
    }
    // What a working load yields: the scripted client, made where the test says.
    LoadingHttpClient::Loaded scripted() {
        return {[this] {
                    made_on = std::this_thread::get_id();
                    log.push_back("made");
                    return std::make_unique<ScriptedClient>(log);
                },
                {}};
    }
    void open_gate() {
        if (!m_gate_open) m_gate.set_value();
        m_gate_open = true;
    }
    std::shared_ptr<HttpRequest> send(const std::string& url) {
        auto request = HttpRequest::get(url);
        client->send(request);
        EXPECT_FALSE(request->done()) << url << ": finished inside send()";
        return request;
    }
    // Pumps, as frames would, until `done()` holds or 10 s pass.
    bool pump_until(const std::function<bool()>& done) {
        const auto deadline = Clock::now() + 10s;
        while (!done() && Clock::now() < deadline) {
            client->pump();
            std::this_thread::sleep_for(1ms);
        }
        return done();
    }

    ScopedCapture captured;
    Calls log;
    std::atomic<bool> began{false};  // the loader runs
    std::thread::id made_on;
    std::unique_ptr<LoadingHttpClient> client;

private:
    std::promise<void> m_gate;
    std::shared_future<void> m_opened = m_gate.get_future().share();
    bool m_gate_open = false;
};

TEST_F(LoadingHttpClientTest, RequestsSentWhileLoadingStartAtTheHandOverAndFinishOnAPump) {
    start(scripted());
    client->add_finished_observer([&](const HttpRequest& request) { log.push_back("observed " + request.url()); });
    client->use_http2_prior_knowledge("http://127.0.0.1:1");
    client->limit_connections_per_host(3);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(began) << "configuring the client does not start the load";
    auto first = send("http://a/1");
    auto second = send("http://a/2");
    EXPECT_THROW(client->send(first), std::logic_error);
    EXPECT_EQ(client->in_flight(), 2u);
    EXPECT_EQ(client->transferring(), 2u);
    // Frames go on while the loader's thread gets going (how soon is up to the machine).
    for (int frame = 0; frame < 3 || (!began && frame < 10000); ++frame) {
        client->pump();
        client->run_until(Clock::now() + 1ms);
    }
    EXPECT_TRUE(log.empty()) << "nothing reaches a client before it is loaded";
    EXPECT_TRUE(began) << "sending starts the load";
    EXPECT_FALSE(first->done());

    open_gate();
    ASSERT_TRUE(pump_until([&] { return first->done() && second->done(); }));
    EXPECT_EQ(made_on, std::this_thread::get_id()) << "the client is made on the thread that owns it";
    // Made and configured before the kept requests go to it, in the order they were sent.
    const Calls handed_over = {
        "made",     "http2 http://127.0.0.1:1", "limit 3",
        "observer", "send http://a/1",          "send http://a/2",
        "pump",     "observed http://a/1",      "observed http://a/2",
    };
    EXPECT_EQ(log, handed_over);
    EXPECT_EQ(first->result(), HttpResult::Success);

    // From then on every call goes straight through.
    log.clear();
    auto third = send("http://a/3");
    client->add_finished_observer([&](const HttpRequest&) { log.push_back("late observer"); });
    EXPECT_EQ(client->in_flight(), 1u);
    client->pump();
    EXPECT_TRUE(third->done());
    const Calls straight = {"send http://a/3", "observer", "pump", "observed http://a/3", "late observer"};
    EXPECT_EQ(log, straight);
}

TEST_F(LoadingHttpClientTest, WaitingWhileLoadingKeepsItsBoundAndEndsWhenTheClientIsThere) {
    start(scripted());
    auto request = send("http://a/1");
    const auto deadline = Clock::now() + 20ms;
    client->wait(0.005);
    client->run_until(deadline);
    EXPECT_GE(Clock::now(), deadline);
    EXPECT_LT(Clock::now(), deadline + 5s);
    EXPECT_TRUE(log.empty());

    open_gate();
    const auto start_waiting = Clock::now();
    client->wait(60);
    EXPECT_LT(Clock::now() - start_waiting, 10s) << "wait() ends when the client is there";
    // The kept request is started; its completion waits for the pump. When the load ended
    // before the call looked, the wait goes on to the client itself.
    Calls started = {"made", "send http://a/1"};
    if (log.size() == 3) started.push_back("wait");
    EXPECT_EQ(log, started);
    EXPECT_FALSE(request->done());
    client->pump();
    EXPECT_TRUE(request->done());
}

TEST_F(LoadingHttpClientTest, AFailedLoadFailsEveryRequestOnAPumpWithTheLoadersReason) {
    const std::string reason = "libfake.so: cannot open shared object file";
    struct Case {
        std::string name;
        std::function<LoadingHttpClient::Loaded()> load;
    };
    const std::vector<Case> cases = {
        {"the loader says why",
         [&] {
             return LoadingHttpClient::Loaded{{}, reason};
         }},
        {"the loader throws", [&]() -> LoadingHttpClient::Loaded { throw IoError(reason); }},
        {"the client cannot be made",
         [&] {
             return LoadingHttpClient::Loaded{[&]() -> std::unique_ptr<HttpClient> { throw IoError(reason); }, {}};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client = std::make_unique<LoadingHttpClient>(c.load);
        std::vector<std::string> observed;
        client->add_finished_observer([&](const HttpRequest& request) { observed.push_back(request.url()); });
        auto early = send("http://user:secret@a/early");
        ASSERT_TRUE(pump_until([&] { return early->done(); }));
        EXPECT_EQ(early->result(), HttpResult::ConnectionError);
        EXPECT_NE(early->error().find(reason), std::string::npos) << early->error();
        EXPECT_NE(early->error().find("http://***@a/early"), std::string::npos) << early->error();
        EXPECT_EQ(early->error().find("secret"), std::string::npos) << early->error();

        auto late = send("http://a/late");
        EXPECT_EQ(client->in_flight(), 1u);
        EXPECT_EQ(client->transferring(), 0u);
        const auto start_waiting = Clock::now();
        client->wait(60);
        EXPECT_LT(Clock::now() - start_waiting, 10s) << "a failure to deliver is not waited for";
        EXPECT_FALSE(late->done());
        client->pump();
        ASSERT_TRUE(late->done());
        EXPECT_EQ(late->result(), HttpResult::ConnectionError);
        EXPECT_NE(late->error().find(reason), std::string::npos) << late->error();
        EXPECT_THROW(client->send(late), std::logic_error);
        EXPECT_EQ(client->in_flight(), 0u);
        const std::vector<std::string> both = {"http://user:secret@a/early", "http://a/late"};
        EXPECT_EQ(observed, both);
        std::size_t logged = 0;
        for (const auto& text : captured->texts()) logged += text.find(reason) != std::string::npos ? 1 : 0;
        EXPECT_EQ(logged, 1u) << "the reason is logged once";
        captured->clear();
    }
}

}  // namespace
