#include "engine/http/CurlHttpClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/Engine.h"
#include "engine/core/Errors.h"
#include "engine/http/HttpRequest.h"
#include "engine/log/Log.h"
#include "http/HttpClientFixture.h"

namespace {

using namespace std::chrono_literals;
using engine::HttpRequest;
using engine::HttpResult;
using testing_support::HttpFault;
using testing_support::TestHttpServer;
using CurlHttpClientTest = testing_support::HttpClientTest;

TEST_F(CurlHttpClientTest, AnswersCarryStatusBodyAndKind) {
    struct Case {
        int status;
        std::string body;
        HttpResult result;
        std::string error;
    };
    const std::vector<Case> cases = {
        {200, "hello", HttpResult::Success, ""},
        {404, "no such file", HttpResult::ProtocolError, "HTTP/1.1 404 Not Found"},
        {500, "broken", HttpResult::ProtocolError, "HTTP/1.1 500 Internal Server Error"},
    };
    for (const auto& c : cases) {
        const std::string path = "/answer/" + std::to_string(c.status);
        server.route(path, c.status, c.body);
        auto request = fetch(server.url(path));
        EXPECT_EQ(request->result(), c.result) << path;
        EXPECT_EQ(request->status(), c.status) << path;
        EXPECT_EQ(request->error(), c.error) << path;
        EXPECT_EQ(request->text(), c.body) << path;  // an error status keeps its body
        EXPECT_EQ(request->effective_url(), server.url(path));
    }
}

TEST_F(CurlHttpClientTest, LateAnswerStillSucceeds) {
    server.route("/late", "worth the wait");
    server.script("/late", {HttpFault::delayed(0.5)});
    auto request = fetch(server.url("/late"), 10);
    EXPECT_EQ(request->result(), HttpResult::Success) << request->error();
    EXPECT_EQ(request->text(), "worth the wait");
}

TEST_F(CurlHttpClientTest, FailuresAreNeverSuccessAndAlwaysExplained) {
    struct Case {
        std::string path;
        std::vector<HttpFault> faults;
        double timeout;
        HttpResult result;
    };
    const std::vector<Case> cases = {
        // Two drops: if the connection was kept alive from an earlier case, libcurl retries once.
        {"/dropped", {HttpFault::dropped(), HttpFault::dropped()}, 0, HttpResult::ConnectionError},
        {"/slow", {HttpFault::delayed(5)}, 0.3, HttpResult::ConnectionError},
        {"/truncated", {HttpFault::truncated(100)}, 0, HttpResult::DataProcessingError},
        {"/truncated-404", {HttpFault{0, false, 404, std::nullopt, 10}}, 0, HttpResult::DataProcessingError},
    };
    for (const auto& c : cases) {
        server.route(c.path, std::string(1000, 'x'));
        server.script(c.path, c.faults);
        auto request = fetch(server.url(c.path), c.timeout);
        expect_failed_without_body(*request, c.result);
    }
}

TEST_F(CurlHttpClientTest, TimeOutSaysSo) {
    server.script("/slow", {HttpFault::delayed(5)});
    auto request = fetch(server.url("/slow"), 0.2);
    EXPECT_EQ(request->result(), HttpResult::ConnectionError);
    EXPECT_NE(request->error().find("timed out"), std::string::npos) << request->error();
}

TEST_F(CurlHttpClientTest, UnreachableServerIsConnectionError) {
    std::string url;
    {
        TestHttpServer gone;
        url = gone.url("/x");
    }
    auto request = fetch(url);
    expect_failed_without_body(*request, HttpResult::ConnectionError);
}

TEST_F(CurlHttpClientTest, SequentialRequestsShareOneConnection) {
    server.route("/file", std::string(4096, 'f'));
    constexpr int kCount = 25;
    int finished = 0;
    auto request = send(server.url("/file"));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The unpaced run loop waits on the client between frames.
    m_engine->run([&] {
        if (request->done()) {
            EXPECT_EQ(request->result(), HttpResult::Success) << request->error();
            if (++finished < kCount) request = send(server.url("/file"));
        }
        return finished == kCount || std::chrono::steady_clock::now() > deadline;
    });
    EXPECT_EQ(finished, kCount);
    EXPECT_EQ(server.requests("/file"), kCount);
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(CurlHttpClientTest, ReadsLocalFiles) {
    const std::string spaced = dir.write("a b/数据 1.txt", "local bytes");
    const std::string plain = dir.write("plain.txt", "plain bytes");
    struct Case {
        std::string url;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"file://" + spaced, "local bytes"},
        {"file://" + plain, "plain bytes"},
        {plain, "plain bytes"},  // a bare absolute path is a local file too
    };
    for (const auto& c : cases) {
        auto request = fetch(c.url);
        EXPECT_EQ(request->result(), HttpResult::Success) << c.url << ": " << request->error();
        EXPECT_EQ(request->text(), c.body) << c.url;
        EXPECT_TRUE(request->error().empty()) << c.url;
    }
}

TEST_F(CurlHttpClientTest, MissingLocalFileOrFolderIsConnectionErrorNamingIt) {
    dir.write("folder/inside.txt", "x");
    for (const std::string name : {"missing-file.txt", "folder"}) {
        auto request = fetch("file://" + dir.str() + "/" + name);
        expect_failed_without_body(*request, HttpResult::ConnectionError);
        EXPECT_NE(request->error().find(name), std::string::npos) << request->error();
    }
}

TEST_F(CurlHttpClientTest, RefusesOtherSchemesWithoutConnecting) {
    const std::string port = std::to_string(server.port());
    for (const std::string& url : {"ftp://127.0.0.1:" + port + "/x", "gopher://127.0.0.1:" + port + "/x",
                                   "dict://127.0.0.1:" + port + "/x", "jar:file://" + dir.str() + "/a.apk!/x",
                                   std::string("Version.txt"), std::string("Version.txt?from=http://127.0.0.1/")}) {
        auto request = fetch(url);
        expect_failed_without_body(*request, HttpResult::ConnectionError);
    }
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(CurlHttpClientTest, RedirectsStayOnHttpAndAreLimited) {
    const std::string secret = dir.write("secret.txt", "local secret");
    server.route("/target", "arrived");
    server.route("/moved", 302, "", {{"Location", "/target"}});
    server.route("/to-file", 302, "", {{"Location", "file://" + secret}});
    server.route("/loop", 302, "", {{"Location", "/loop"}});

    auto moved = fetch(server.url("/moved"));
    EXPECT_EQ(moved->result(), HttpResult::Success) << moved->error();
    EXPECT_EQ(moved->text(), "arrived");
    EXPECT_EQ(moved->url(), server.url("/moved"));
    EXPECT_EQ(moved->effective_url(), server.url("/target"));

    auto to_file = fetch(server.url("/to-file"));
    expect_failed_without_body(*to_file, HttpResult::ConnectionError);

    auto loop = fetch(server.url("/loop"));
    expect_failed_without_body(*loop, HttpResult::ConnectionError);
    EXPECT_EQ(server.requests("/loop"), 6);  // the request and five redirects
}

TEST_F(CurlHttpClientTest, SendsTheOneRequestHeader) {
    server.route("/with", "ok");
    server.route("/without", "ok");
    auto with = HttpRequest::get(server.url("/with"));
    with->set_header("Content-Type", "application/x-www-form-urlencoded");
    http().send(with);
    ASSERT_TRUE(finish(with));
    fetch(server.url("/without"));

    ASSERT_TRUE(server.last_request("/with"));
    EXPECT_EQ(server.last_request("/with")->headers.find("Content-Type")->second, "application/x-www-form-urlencoded");
    ASSERT_TRUE(server.last_request("/without"));
    EXPECT_EQ(server.last_request("/without")->headers.count("Content-Type"), 0u);
}

TEST_F(CurlHttpClientTest, CompletesOnlyOnAFramePump) {
    const std::string file = dir.write("here.txt", "here");
    server.route("/page", "page");
    struct Case {
        std::string url;
        bool done_after_one_frame;  // local and refused requests need no network round trip
    };
    const std::vector<Case> cases = {
        {"file://" + file, true},     {"file://" + dir.str() + "/missing.txt", true},
        {"ftp://127.0.0.1/x", true},  {"no-scheme.txt", true},
        {server.url("/page"), false},
    };
    for (const auto& c : cases) {
        auto request = send(c.url);
        EXPECT_FALSE(request->done()) << c.url;
        EXPECT_EQ(request->result(), HttpResult::InProgress) << c.url;
        EXPECT_EQ(http().in_flight(), 1u) << c.url;
        m_engine->frame();
        if (c.done_after_one_frame) {
            EXPECT_TRUE(request->done()) << c.url;
        }
        EXPECT_TRUE(finish(request)) << c.url;
        EXPECT_EQ(http().in_flight(), 0u) << c.url;
    }
}

TEST_F(CurlHttpClientTest, SendingARequestTwiceIsRefused) {
    auto request = send("file://" + dir.write("once.txt", "once"));
    EXPECT_THROW(http().send(request), std::logic_error);
    EXPECT_THROW(http().send(nullptr), engine::NullReferenceError);
    EXPECT_TRUE(finish(request));
}

// No frame runs between the sends and the server's count: only send(), the release or
// run_until can have put the request on the kept connection.
TEST_F(CurlHttpClientTest, ARequestStartsInTheCallThatSendsItOrWhenItsHoldIsReleasedOrInTheNextRunUntil) {
    server.route("/a", "a");
    ASSERT_TRUE(finish(send(server.url("/a"))));  // the connection is open from here on
    server.reset_counts();
    auto until_received = [&](int count) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (server.requests("/a") < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        return server.requests("/a");
    };
    auto unheld = send(server.url("/a"));
    EXPECT_EQ(until_received(1), 1);

    http().hold_starts();
    http().hold_starts();
    auto held = send(server.url("/a"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.requests("/a"), 1) << "a held start went out";
    http().release_starts();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.requests("/a"), 1) << "an inner release started it";
    http().release_starts();
    EXPECT_EQ(until_received(2), 2);
    EXPECT_THROW(http().release_starts(), std::logic_error);
    EXPECT_TRUE(finish(unheld));
    EXPECT_TRUE(finish(held));

    // Released for the time between frames: the next run_until starts it first thing.
    http().hold_starts();
    auto between = send(server.url("/a"));
    http().release_starts(engine::HttpClient::HeldStart::InRunUntil);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.requests("/a"), 2) << "released for run_until, it started at once";
    EXPECT_EQ(http().in_flight(), 1u) << "a request waiting to start is not in flight";
    http().run_until(std::chrono::steady_clock::now() + 20ms);
    EXPECT_EQ(until_received(3), 3);
    EXPECT_TRUE(finish(between));

    // A frame that fell behind has no time between frames: the next pump starts it.
    http().hold_starts();
    auto behind = send(server.url("/a"));
    http().release_starts(engine::HttpClient::HeldStart::InRunUntil);
    http().pump();
    EXPECT_EQ(until_received(4), 4);
    EXPECT_TRUE(finish(behind));
}

// Frames that leave no time between them: run_until finds its deadline passed every time, so
// the pumps alone must move the transfer.
TEST_F(CurlHttpClientTest, ARequestFinishesWhenNoTimeIsLeftBetweenFrames) {
    server.route("/busy", "answered");
    auto request = send(server.url("/busy"));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!request->done() && std::chrono::steady_clock::now() < deadline) {
        http().run_until(std::chrono::steady_clock::now());
        http().pump();
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(request->done());
    EXPECT_EQ(request->text(), "answered");
}

TEST_F(CurlHttpClientTest, AWaitDoesNotSleepWhileATransferHasBytesPastItsStepsShare) {
    // A step takes a bounded share of a body; what is left waits in the socket, which libcurl
    // does not poll while the transfer is paused for that share.
    const std::string body(4 * 1024 * 1024, 'w');
    server.route("/long", body);
    auto request = send(server.url("/long"));
    const auto started = std::chrono::steady_clock::now();
    for (int calls = 0; calls < 400 && !request->done(); ++calls) {
        http().wait(2.0);
        http().pump();
    }
    ASSERT_TRUE(request->done());
    EXPECT_EQ(request->bytes().size(), body.size());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "a wait slept its time with bytes waiting";
}

TEST_F(CurlHttpClientTest, ObserversSeeEveryFinishedRequestOnce) {
    server.route("/ok", "ok");
    server.route("/gone", 404, "gone");
    struct Seen {
        std::string url;
        bool done;
        HttpResult result;
    };
    std::vector<Seen> seen;
    std::shared_ptr<HttpRequest> follow_up;
    http().add_finished_observer([&](const HttpRequest& request) {
        seen.push_back({request.url(), request.done(), request.result()});
        // A failing observer is logged and costs no other request its completion.
        if (seen.size() == 1) throw std::runtime_error("observer failed");
        // A request sent from an observer still only finishes on a later pump.
        if (!follow_up) {
            follow_up = send(server.url("/ok"));
            EXPECT_FALSE(follow_up->done());
        }
    });
    const std::vector<std::shared_ptr<HttpRequest>> requests = {send(server.url("/ok")), send(server.url("/gone")),
                                                                send("file://" + dir.str() + "/missing.txt")};
    for (const auto& request : requests) EXPECT_TRUE(finish(request));
    ASSERT_TRUE(follow_up);
    EXPECT_TRUE(finish(follow_up));

    ASSERT_EQ(seen.size(), 4u);
    for (const auto& s : seen) EXPECT_TRUE(s.done) << s.url;
    auto result_of = [&](const std::string& url) {
        int count = 0;
        HttpResult result = HttpResult::InProgress;
        for (const auto& s : seen)
            if (s.url == url) ++count, result = s.result;
        return std::pair{count, result};
    };
    EXPECT_EQ(result_of(server.url("/ok")), std::pair(2, HttpResult::Success));
    EXPECT_EQ(result_of(server.url("/gone")), std::pair(1, HttpResult::ProtocolError));
    EXPECT_EQ(result_of("file://" + dir.str() + "/missing.txt"), std::pair(1, HttpResult::ConnectionError));
    EXPECT_EQ(log->count("HTTP observer: std::runtime_error: observer failed"), 1u);
}

TEST_F(CurlHttpClientTest, ReservesTheBodyFromItsDeclaredLength) {
    const std::string remote(3 * 1024 * 1024 + 7, 'r');
    const std::string local(5 * 1024 * 1024 + 3, 'l');
    server.route("/big", remote);
    for (const auto& [url, size] : {std::pair{server.url("/big"), remote.size()},
                                    std::pair{"file://" + dir.write("big.bin", local), local.size()}}) {
        auto request = fetch(url);
        ASSERT_EQ(request->result(), HttpResult::Success) << request->error();
        EXPECT_EQ(request->bytes().size(), size);
        EXPECT_EQ(request->bytes().capacity(), size) << url << ": the buffer grew instead of being reserved";
    }
}

TEST_F(CurlHttpClientTest, PercentEncodesTheAddressBeforeSending) {
    server.route("/dir/a b/\xC3\xBC.txt", "encoded");
    auto request = fetch(server.url("/dir/a b/\xC3\xBC.txt?q=x y&sig=a+b/c=="));
    EXPECT_EQ(request->result(), HttpResult::Success) << request->error();
    EXPECT_EQ(request->text(), "encoded");
    ASSERT_TRUE(server.last_request("/dir/a b/\xC3\xBC.txt"));
    EXPECT_EQ(server.last_request("/dir/a b/\xC3\xBC.txt")->target, "/dir/a%20b/%C3%BC.txt?q=x%20y&sig=a+b/c==");
}

TEST_F(CurlHttpClientTest, VerifiesServerCertificates) {
    const auto tls = testing_support::make_test_certificate(dir.path() / "tls");
    TestHttpServer secure(tls);
    secure.route("/secure", "over tls");

    auto refused = fetch(secure.url("/secure"));
    expect_failed_without_body(*refused, HttpResult::ConnectionError);
    EXPECT_NE(refused->error().find("certificate"), std::string::npos) << refused->error();

    start_engine({tls.certificate_file});  // trusted authority: the same certificate now verifies
    auto trusted = fetch(secure.url("/secure"));
    EXPECT_EQ(trusted->result(), HttpResult::Success) << trusted->error();
    EXPECT_EQ(trusted->text(), "over tls");
    m_engine.reset();  // close its connection before the server stops
}

TEST(HttpRequestHeader, RefusesNamesAndValuesThatCouldBreakTheRequest) {
    auto request = HttpRequest::get("http://127.0.0.1/");
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{{"", "v"},
                                                                                      {"Bad Name", "v"},
                                                                                      {"Bad:Name", "v"},
                                                                                      {"X-A\r\nX-B", "v"},
                                                                                      {"X-A", "v\r\nX-B: 1"},
                                                                                      {"X-A", "v\n"}})
        EXPECT_THROW(request->set_header(name, value), engine::FormatError) << name << " / " << value;
    EXPECT_FALSE(request->header());
    request->set_header("Content-Type", "application/x-www-form-urlencoded");
    EXPECT_EQ(request->header()->second, "application/x-www-form-urlencoded");
}

}  // namespace
