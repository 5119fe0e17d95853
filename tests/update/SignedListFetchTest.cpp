// SignedListFetch with both requests sent at once, driven by hand: the test chooses when each
// body's bytes arrive and when each request ends, so the list can run ahead of its metadata.
// Nothing of the list may be handed out unless the metadata and then the list passed, and the
// list's cap drops to the signed size once the metadata is checked.
#include <gtest/gtest.h>

#include <chrono>

#include "engine/http/HttpClient.h"
#include "game/launch/DeploymentSettings.h"
#include "game/launch/GameDefine.h"
#include "game/update/SignedListFetch.h"
#include "support/EngineFixture.h"
#include "tests/update/SignedListFixture.h"

namespace {

using engine::HttpResult;
using update_tests::Publication;
using update_tests::TestFile;
using update_tests::TestSigningKey;

const std::int64_t kNow =
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
const std::vector<TestFile> kFiles = {{"Android", "manifest 2"}, {"appres/text/welcome.txt", "hello"}};
constexpr std::size_t kGeneralCap = 4096;

// Keeps every request it is sent; the test writes their bodies and ends them.
class HandDrivenHttp : public engine::HttpClient {
public:
    void send(std::shared_ptr<engine::HttpRequest> request) override {
        request->mark_sent();
        sent.push_back(std::move(request));
    }
    void pump() override {}
    std::size_t in_flight() const override { return 0; }

    // Hands `bytes` to the request's sink as a transfer would; false when the sink refused
    // them, which ends the request as the real client does.
    static bool arrive(engine::HttpRequest& request, const std::string& bytes) {
        try {
            request.body_sink()->write(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
            return true;
        } catch (const std::exception& error) {
            request.finish(HttpResult::DataProcessingError, 200, error.what());
            return false;
        }
    }
    static void end(engine::HttpRequest& request, HttpResult result = HttpResult::Success, long status = 200) {
        if (!request.done()) request.finish(result, status, result == HttpResult::Success ? "" : "ended by the test");
    }

    std::vector<std::shared_ptr<engine::HttpRequest>> sent;
};

class OverlappedSignedListFetch : public testing_support::SystemTest {
protected:
    OverlappedSignedListFetch() {
        auto client = std::make_unique<HandDrivenHttp>();
        http = client.get();
        engine::EngineOptions options;
        options.time_source = std::make_shared<engine::ManualTimeSource>();
        options.pacing = engine::Pacing::Unpaced;
        options.http = std::move(client);
        m_engine = std::make_unique<engine::Engine>(std::move(options));
        DeploymentSettings settings;
        settings.list_signing_public_keys = {key.public_hex()};
        GameDefine::configure(settings);
    }
    ~OverlappedSignedListFetch() override {
        ResetSystemForTests();  // while the engine still runs
        m_engine.reset();
    }

    // A fetch with both requests sent: [0] the metadata, [1] the list.
    std::unique_ptr<SignedListFetch> start() {
        auto fetch = std::make_unique<SignedListFetch>("http://127.0.0.1:9/res/", "Version.txt", std::nullopt, 0.0);
        fetch->send_both(kGeneralCap);
        EXPECT_EQ(http->sent.size(), 2u);
        return fetch;
    }
    engine::HttpRequest& metadata() { return *http->sent.at(0); }
    engine::HttpRequest& list() { return *http->sent.at(1); }
    // Takes what has ended, as the caller's loop does once a frame; the request it waits on.
    static std::shared_ptr<engine::HttpRequest> take(SignedListFetch& fetch) { return fetch.next_request(); }

    const TestSigningKey key{31}, other_key{32};
    const Publication genuine = update_tests::publish(key, "1.0.3.2", kFiles, kNow - 3600, kNow + 3600);
    HandDrivenHttp* http = nullptr;
    std::unique_ptr<engine::Engine> m_engine;
};

TEST_F(OverlappedSignedListFetch, BothRequestsGoOutAtOnceAndTheMetadataWaitsForTheLowestVersion) {
    auto fetch = start();
    EXPECT_EQ(metadata().url(), "http://127.0.0.1:9/res/Version.txt.sig");
    EXPECT_EQ(list().url(), "http://127.0.0.1:9/res/Version.txt");
    ASSERT_TRUE(HandDrivenHttp::arrive(list(), genuine.list));
    HandDrivenHttp::end(list());
    ASSERT_TRUE(HandDrivenHttp::arrive(metadata(), genuine.metadata));
    HandDrivenHttp::end(metadata());
    EXPECT_THROW(take(*fetch), std::logic_error) << "checked before the lowest version is known";

    fetch->set_lowest_version("1.0.3.3");
    EXPECT_EQ(take(*fetch), nullptr);
    EXPECT_EQ(fetch->outcome(), SignedListFetch::Outcome::Refused);
    EXPECT_EQ(fetch->result().verdict, list_trust::Verdict::Rollback);
    EXPECT_TRUE(fetch->list_text().empty());
}

TEST_F(OverlappedSignedListFetch, ARefusedOrUnreachableMetadataDropsTheListInFlight) {
    const Publication foreign = update_tests::publish(other_key, "1.0.3.2", kFiles, kNow - 3600, kNow + 3600);
    struct Case {
        const char* what;
        std::optional<std::string> metadata;  // nothing: not served (404)
        HttpResult result;
        SignedListFetch::Outcome outcome;
    };
    const Case cases[] = {
        {"signed with another key", foreign.metadata, HttpResult::Success, SignedListFetch::Outcome::Refused},
        {"no metadata", std::nullopt, HttpResult::ProtocolError, SignedListFetch::Outcome::Refused},
        {"a server error", std::nullopt, HttpResult::ConnectionError, SignedListFetch::Outcome::Unreachable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        http->sent.clear();
        auto fetch = start();
        fetch->set_lowest_version(std::nullopt);
        // Half the list has come when the metadata ends.
        ASSERT_TRUE(HandDrivenHttp::arrive(list(), genuine.list.substr(0, genuine.list.size() / 2)));
        if (c.metadata) {
            ASSERT_TRUE(HandDrivenHttp::arrive(metadata(), *c.metadata));
        }
        HandDrivenHttp::end(metadata(), c.result,
                            c.result == HttpResult::ProtocolError ? 404
                            : c.result == HttpResult::Success     ? 200
                                                                  : 0);
        EXPECT_EQ(take(*fetch), nullptr) << "the list is not waited for";
        EXPECT_EQ(fetch->outcome(), c.outcome);
        EXPECT_TRUE(fetch->list_text().empty());
        EXPECT_EQ(fetch->metadata(), nullptr);
        // The rest of the list is not taken: its transfer stops.
        EXPECT_FALSE(HandDrivenHttp::arrive(list(), genuine.list.substr(genuine.list.size() / 2)));
        EXPECT_TRUE(list().done());
        EXPECT_EQ(take(*fetch), nullptr);
        EXPECT_TRUE(fetch->list_text().empty());
        EXPECT_EQ(http->sent.size(), 2u) << "nothing asked for again";
    }
}

TEST_F(OverlappedSignedListFetch, TheListIsCappedAtItsSignedSizeOnceTheMetadataPassed) {
    const std::string longer = genuine.list + "appres/evil.bytes,0123456789abcdef0123456789abcdef,4\n";
    const std::string refused = "the list is larger than the signed " + std::to_string(genuine.list.size()) + " bytes";
    enum class When { BeforeTheMetadata, PartlyBeforeTheMetadata, AfterTheMetadata };
    struct Case {
        const char* what;
        std::string list;
        When when;
        SignedListFetch::Outcome outcome;
    };
    const Case cases[] = {
        {"the genuine list, ended before its metadata", genuine.list, When::BeforeTheMetadata,
         SignedListFetch::Outcome::Accepted},
        {"the genuine list, ended after its metadata", genuine.list, When::AfterTheMetadata,
         SignedListFetch::Outcome::Accepted},
        {"a longer list, ended before the metadata", longer, When::BeforeTheMetadata,
         SignedListFetch::Outcome::Refused},
        {"a longer list, past the signed size before the metadata and still coming", longer,
         When::PartlyBeforeTheMetadata, SignedListFetch::Outcome::Refused},
        {"a longer list, all of it after the metadata", longer, When::AfterTheMetadata,
         SignedListFetch::Outcome::Refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        http->sent.clear();
        auto fetch = start();
        fetch->set_lowest_version("1.0.3.1");
        if (c.when == When::BeforeTheMetadata) {
            ASSERT_TRUE(HandDrivenHttp::arrive(list(), c.list));
            HandDrivenHttp::end(list());
        } else if (c.when == When::PartlyBeforeTheMetadata) {
            ASSERT_TRUE(HandDrivenHttp::arrive(list(), c.list.substr(0, genuine.list.size() + 4)));
        }
        ASSERT_TRUE(HandDrivenHttp::arrive(metadata(), genuine.metadata));
        HandDrivenHttp::end(metadata());
        auto waited = take(*fetch);
        if (c.when != When::BeforeTheMetadata) {
            ASSERT_EQ(waited.get(), &list()) << "the same list request goes on";
            EXPECT_TRUE(fetch->list_text().empty());
            const std::string rest = c.when == When::AfterTheMetadata ? c.list : c.list.substr(genuine.list.size() + 4);
            const bool taken = HandDrivenHttp::arrive(list(), rest);
            EXPECT_EQ(taken, c.list.size() <= genuine.list.size()) << "more than the signed size stops the transfer";
            HandDrivenHttp::end(list());
            waited = take(*fetch);
        }
        EXPECT_EQ(waited, nullptr);
        EXPECT_EQ(http->sent.size(), 2u);
        ASSERT_EQ(fetch->outcome(), c.outcome);
        if (c.outcome == SignedListFetch::Outcome::Accepted) {
            EXPECT_EQ(fetch->list_text(), genuine.list);
            ASSERT_NE(fetch->metadata(), nullptr);
            EXPECT_EQ(fetch->metadata()->version, "1.0.3.2");
        } else {
            EXPECT_EQ(fetch->result().verdict, list_trust::Verdict::ListChanged);
            EXPECT_EQ(fetch->result().reason, refused);
            EXPECT_TRUE(fetch->list_text().empty());
        }
    }
}

TEST_F(OverlappedSignedListFetch, AListStoppedAtTheGeneralCapBelowALargerSignedSizeIsAskedForAgain) {
    std::vector<TestFile> many;
    for (int i = 0; i < 200; ++i) many.push_back({"appres/file" + std::to_string(i) + ".bytes", std::to_string(i)});
    const Publication large = update_tests::publish(key, "1.0.3.2", many, kNow - 3600, kNow + 3600);
    ASSERT_GT(large.list.size(), kGeneralCap);
    auto fetch = start();
    fetch->set_lowest_version(std::nullopt);
    EXPECT_FALSE(HandDrivenHttp::arrive(list(), large.list)) << "past the general cap";
    ASSERT_TRUE(HandDrivenHttp::arrive(metadata(), large.metadata));
    HandDrivenHttp::end(metadata());
    auto again = take(*fetch);
    ASSERT_EQ(http->sent.size(), 3u);
    ASSERT_EQ(again, http->sent[2]);
    EXPECT_EQ(again->url(), "http://127.0.0.1:9/res/Version.txt");
    ASSERT_TRUE(HandDrivenHttp::arrive(*again, large.list));
    HandDrivenHttp::end(*again);
    EXPECT_EQ(take(*fetch), nullptr);
    ASSERT_EQ(fetch->outcome(), SignedListFetch::Outcome::Accepted);
    EXPECT_EQ(fetch->list_text(), large.list);
}

}  // namespace
