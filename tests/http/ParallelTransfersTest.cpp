// Many requests sent at once to nginx: every body arrives whole, over one connection where the
// server speaks HTTP/2 (negotiated over TLS, or known in advance on plain HTTP), over at most
// as many connections as transfers otherwise. Connections are counted in nginx's access log.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "HttpClientFixture.h"
#include "support/Nginx.h"

namespace {

namespace fs = std::filesystem;
using testing_support::md5_of;
using testing_support::random_body;

enum class Protocol { Http1, Http2PriorKnowledge, Http2OverTls };

struct ParallelCase {
    const char* name;
    Protocol protocol;
};

std::ostream& operator<<(std::ostream& out, const ParallelCase& c) { return out << c.name; }

class ParallelTransfers : public testing_support::HttpClientTest, public ::testing::WithParamInterface<ParallelCase> {};

TEST_P(ParallelTransfers, AllArriveWholeOverOneConnectionWithHttp2AndAtMostOneEachWithout) {
    const ParallelCase& c = GetParam();
    constexpr int kFiles = 48;
    constexpr int kAtOnce = 16;
    std::vector<std::string> bodies;
    for (int i = 0; i < kFiles; ++i) {
        // A few large ones, so that streams are paused and resumed beside the small ones.
        bodies.push_back(random_body(i % 12 == 5 ? (3u << 20) : 16 * 1024u, static_cast<unsigned>(i)));
        fs::create_directories(dir.path() / "www");
        std::ofstream(dir.path() / "www" / ("f" + std::to_string(i)), std::ios::binary) << bodies.back();
    }
    testing_support::NginxOptions options;
    options.http2 = c.protocol != Protocol::Http1;
    // Long enough that no connection goes idle that long during the batch on a loaded machine
    // (an extra HTTP/1.1 connection would be counted), short enough to wait out after it.
    options.keepalive_timeout = "3s";
    if (c.protocol == Protocol::Http2OverTls) {
        const auto tls = testing_support::make_test_certificate(dir.path() / "tls");
        options.certificate_file = tls.certificate_file;
        options.key_file = tls.key_file;
        start_engine({tls.certificate_file});
    }
    testing_support::Nginx nginx;
    if (!nginx.start(dir.path() / "www", options)) GTEST_SKIP() << nginx.error();
    if (c.protocol == Protocol::Http2PriorKnowledge) http().use_http2_prior_knowledge(nginx.base_url());
    http().limit_connections_per_host(kAtOnce);  // as the update does with its parallel setting

    // A connection is open and idle before the batch, as after the list's request.
    auto first = fetch(nginx.url("/f0"));
    EXPECT_EQ(first->result(), engine::HttpResult::Success) << first->error();
    std::vector<std::shared_ptr<engine::HttpRequest>> requests(kFiles);
    int next = 0;
    int in_flight = 0;
    std::size_t most_at_once = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    m_engine->run([&] {
        for (int i = 0; i < next; ++i)
            if (requests[static_cast<std::size_t>(i)] && requests[static_cast<std::size_t>(i)]->done()) {
                --in_flight;
                EXPECT_EQ(md5_of(requests[static_cast<std::size_t>(i)]->text().value_or("")),
                          md5_of(bodies[static_cast<std::size_t>(i)]))
                    << "f" << i << ": " << requests[static_cast<std::size_t>(i)]->error();
                requests[static_cast<std::size_t>(i)].reset();
            }
        while (in_flight < kAtOnce && next < kFiles) {
            requests[static_cast<std::size_t>(next)] = send(nginx.url("/f" + std::to_string(next)));
            ++next;
            ++in_flight;
        }
        most_at_once = std::max(most_at_once, http().in_flight());
        return (next == kFiles && in_flight == 0) || std::chrono::steady_clock::now() > deadline;
    });
    EXPECT_EQ(next, kFiles);
    EXPECT_EQ(in_flight, 0);
    EXPECT_EQ(most_at_once, static_cast<std::size_t>(kAtOnce));
    // The server closes the idle connection; the next request opens another the same way.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    auto later = fetch(nginx.url("/f0"));
    EXPECT_EQ(later->result(), engine::HttpResult::Success) << later->error();
    EXPECT_EQ(md5_of(later->text().value_or("")), md5_of(bodies[0]));
    m_engine.reset();  // the client closes its connections, so nginx has logged every request

    auto logged = nginx.requests();
    ASSERT_EQ(logged.size(), static_cast<std::size_t>(kFiles + 2));
    const long last_connection = logged.back().connection;
    logged.pop_back();
    EXPECT_TRUE(std::none_of(logged.begin(), logged.end(),
                             [&](const auto& request) { return request.connection == last_connection; }));
    std::set<std::string> protocols;
    for (const auto& request : logged) {
        protocols.insert(request.request.substr(request.request.rfind(' ') + 1));
        EXPECT_EQ(request.status, 200) << request.request;
    }
    if (c.protocol == Protocol::Http1) {
        EXPECT_EQ(protocols, std::set<std::string>{"HTTP/1.1"});
        EXPECT_GT(nginx.connections(), 2);
        EXPECT_LE(nginx.connections(), kAtOnce + 1);
    } else {
        EXPECT_EQ(protocols, std::set<std::string>{"HTTP/2.0"});
        EXPECT_EQ(nginx.connections(), 2) << "one for the batch, one after it was closed";
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, ParallelTransfers,
                         ::testing::Values(ParallelCase{"Http1", Protocol::Http1},
                                           ParallelCase{"Http2PriorKnowledge", Protocol::Http2PriorKnowledge},
                                           ParallelCase{"Http2OverTls", Protocol::Http2OverTls}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
