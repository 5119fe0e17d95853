/*
 * Checks the MD5 a request reports for its body against one computed from the known content. Each
 * request is built with its digest choice already made, sent, and driven to its end by finish()
 * before anything is compared. One test covers successful transfers over HTTP, through a redirect
 * and from local files; the other covers the cases where md5_hex() must stay empty.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/fs/Files.h"
#include "engine/http/HttpRequest.h"
#include "http/HttpClientFixture.h"

namespace {

using engine::HttpRequest;
using engine::HttpResult;
using testing_support::HttpFault;
using testing_support::md5_of;
using testing_support::random_body;
using StreamingDigestTest = testing_support::HttpClientTest;

// Returns the request unsent, so the digest is switched on before any body byte can arrive.
std::shared_ptr<HttpRequest> with_digest(const std::string& url) {
    auto request = HttpRequest::get(url);
    request->set_digest_md5(true);
    return request;
}

TEST_F(StreamingDigestTest, DigestIsTheMd5OfTheWholeFinalBody) {
    // Several MiB arrive in many write calls; an empty body still has a digest.
    const std::string big = random_body(3 << 20, 1);
    server.route("/big", big);
    server.route("/empty", "");
    // The redirect's own body is received first and must not count.
    server.route("/moved", 302, "this page has moved", {{"Location", "/big"}});
    const std::string local = dir.write("local.bin", big);
    struct Case {
        std::string url;
        std::string body;
    };
    // The last two cases read the same file, once as a file URL and once as a bare path; both must
    // succeed with the same digest.
    const std::vector<Case> cases = {
        {server.url("/big"), big},
        {server.url("/empty"), ""},
        {server.url("/moved"), big},
        {"file://" + local, big},
        {local, big},
    };
    for (const auto& c : cases) {
        auto request = with_digest(c.url);
        http().send(request);
        ASSERT_TRUE(finish(request)) << c.url;
        ASSERT_EQ(request->result(), HttpResult::Success) << c.url << ": " << request->error();
        // The size is checked too, so a body that lost bytes can be told from a wrong digest of a
        // whole one.
        EXPECT_EQ(request->bytes().size(), c.body.size()) << c.url;
        EXPECT_EQ(request->md5_hex(), md5_of(c.body)) << c.url;
    }
}

TEST_F(StreamingDigestTest, NoDigestUnlessAskedOrWhenTheTransferFails) {
    const std::string body = random_body(1 << 20, 2);
    struct Case {
        std::string path;
        std::vector<HttpFault> faults;
        bool digest;
        HttpResult result;
    };
    // The first case has no faults and succeeds, so its empty digest comes from the flag alone.
    // The 404 still carries the routed body, yet its status makes the transfer a failure without a
    // digest.
    const std::vector<Case> cases = {
        {"/not-asked", {}, false, HttpResult::Success},
        {"/truncated", {HttpFault::truncated(300000)}, true, HttpResult::DataProcessingError},
        {"/status-404", {HttpFault::status_code(404)}, true, HttpResult::ProtocolError},
        // Two drops: a kept-alive connection makes libcurl retry once.
        {"/dropped", {HttpFault::dropped(), HttpFault::dropped()}, true, HttpResult::ConnectionError},
    };
    for (const auto& c : cases) {
        server.route(c.path, body);
        server.script(c.path, c.faults);
        auto request = HttpRequest::get(server.url(c.path));
        request->set_digest_md5(c.digest);
        http().send(request);
        ASSERT_TRUE(finish(request)) << c.path;
        EXPECT_EQ(request->result(), c.result) << c.path << ": " << request->error();
        EXPECT_TRUE(request->md5_hex().empty()) << c.path << ": " << request->md5_hex();
    }
    // A file that cannot be opened is reported as ConnectionError, like a dropped connection, and
    // has no digest either.
    auto missing = with_digest("file://" + dir.path().string() + "/missing.bin");
    http().send(missing);
    ASSERT_TRUE(finish(missing));
    EXPECT_EQ(missing->result(), HttpResult::ConnectionError);
    EXPECT_TRUE(missing->md5_hex().empty());
}

}  // namespace
