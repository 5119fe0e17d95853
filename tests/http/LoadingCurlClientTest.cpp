// The libcurl client as the runner gets it: its library loaded on a background thread while the
// engine already runs, the requests and observers given before then handed over to it.
#include "engine/http/LoadingHttpClient.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/http/HttpRequest.h"
#include "http/HttpClientFixture.h"

namespace {

using engine::HttpRequest;
using engine::HttpResult;
using LoadingCurlClientTest = testing_support::HttpClientTest;

TEST_F(LoadingCurlClientTest, RequestsSentAtOnceAreAnsweredByTheLoadedClient) {
    server.route("/a", 200, "first");
    server.route("/b", 200, "second");
    const std::string local = dir.write("local.txt", "local bytes");
    start_engine_with(engine::make_loading_curl_http_client({}));
    std::vector<std::string> observed;
    http().add_finished_observer([&](const HttpRequest& request) { observed.push_back(request.url()); });
    // Sent in the same moment the library starts loading, before any frame.
    auto a = send(server.url("/a"));
    auto b = send(server.url("/b"));
    auto file = send("file://" + local);
    const std::vector<std::pair<std::shared_ptr<HttpRequest>, std::string>> answers = {
        {a, "first"}, {b, "second"}, {file, "local bytes"}};
    for (const auto& [request, body] : answers) {
        ASSERT_TRUE(finish(request)) << request->url();
        EXPECT_EQ(request->result(), HttpResult::Success) << request->url() << ": " << request->error();
        EXPECT_EQ(request->text(), body) << request->url();
    }
    EXPECT_EQ(observed.size(), 3u);
    // After the hand-over a request goes straight to the client.
    auto again = send(server.url("/a"));
    ASSERT_TRUE(finish(again));
    EXPECT_EQ(again->text(), "first");
    EXPECT_EQ(observed.size(), 4u);
    EXPECT_EQ(http().in_flight(), 0u);
}

}  // namespace
