// The shared test server's own features that the client tests do not already lean on.
#include "support/TestHttpServer.h"

#include <gtest/gtest.h>

#include "http/HttpClientFixture.h"

namespace {

using engine::HttpResult;
using testing_support::HttpFault;
using TestHttpServerTest = testing_support::HttpClientTest;

TEST_F(TestHttpServerTest, ServesFoldersWithoutLeavingThem) {
    // The second file lies beside the served folder, not in it: public/../secret.txt exists, so
    // the 404 below means the path was refused, not that nothing was there.
    dir.write("public/a/b.txt", "inside");
    dir.write("secret.txt", "outside");
    server.serve_folder("/res/", dir.path() / "public");

    EXPECT_EQ(fetch(server.url("/res/a/b.txt"))->text(), "inside");
    EXPECT_EQ(fetch(server.url("/res/a/missing.txt"))->status(), 404);
    auto escape = fetch(server.url("/res/%2e%2e/secret.txt"));  // libcurl keeps escaped dots
    EXPECT_EQ(escape->status(), 404);
    EXPECT_NE(escape->text(), "outside");
}

TEST_F(TestHttpServerTest, FaultsAreConsumedOnePerAttempt) {
    server.route("/file", "good");
    // The two faults answer the first two requests in this order; the third finds none left and
    // gets the plain route.
    server.script("/file", {HttpFault::altered("bad"), HttpFault::status_code(503)});
    EXPECT_EQ(fetch(server.url("/file"))->text(), "bad");
    auto unavailable = fetch(server.url("/file"));
    EXPECT_EQ(unavailable->status(), 503);
    // A status fault changes only the status: the routed body still comes with the 503.
    EXPECT_EQ(unavailable->text(), "good");
    EXPECT_EQ(fetch(server.url("/file"))->text(), "good");
    // Requests answered by a fault count as well: two faulted and one plain make 3.
    EXPECT_EQ(server.requests("/file"), 3);
    EXPECT_EQ(server.total_requests(), 3);

    server.reset_counts();
    EXPECT_EQ(server.requests("/file"), 0);
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(TestHttpServerTest, HandlersAnswerRoutedAndUnroutedPaths) {
    server.handle("/echo", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(request.get_param_value("q"), "text/plain");
    });
    // 418 differs from the 404 given for a missing file, so seeing it shows that this handler
    // answered.
    server.handle_unrouted([](const httplib::Request&, httplib::Response& response) { response.status = 418; });

    EXPECT_EQ(fetch(server.url("/echo?q=hi"))->text(), "hi");
    auto other = fetch(server.url("/anything"));
    // An error status makes the result ProtocolError, but the status itself stays readable.
    EXPECT_EQ(other->result(), HttpResult::ProtocolError);
    EXPECT_EQ(other->status(), 418);
}

}  // namespace
