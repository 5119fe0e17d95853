// Single downloads on the DownloadMgr component: the delay in game time, success and failure.
#include <gtest/gtest.h>

#include "game/launch/Debug.h"
#include "game/update/DownloadMgr.h"
#include "support/EngineFixture.h"
#include "support/TestHttpServer.h"

namespace {

// Gives each test a local server with one known route and a DownloadMgr in the scene. Callbacks
// made by record() append to `results`, and wait_for() runs frames until enough have arrived.
class DownloadMgrTest : public testing_support::EngineTest {
protected:
    DownloadMgrTest() {
        Debug::EnableLog = true;
        server.route("/file", "payload");
        downloads = scene().create_object("DownloadMgr")->add_component<DownloadMgr>();
    }
    // Frames until `calls` callbacks arrived (bounded).
    bool wait_for(std::size_t calls) {
        return frames_until(
            [&] {
                if (results.size() >= calls) return true;
                // Lets the network progress between frames; without this pause the 20000 frames
                // could run out before the server answers.
                eng().http().wait(0.002);
                return false;
            },
            20000);
    }
    DownloadMgr::FinishedCallback record() {
        return [this](const std::shared_ptr<engine::HttpRequest>& request) {
            // A null request marks failure, while a success without text gives an empty string, so
            // the two stay distinguishable.
            results.push_back(request ? request->text().value_or("") : "<failed>");
        };
    }

    testing_support::TestHttpServer server;
    DownloadMgr* downloads = nullptr;
    std::vector<std::string> results;
};

TEST_F(DownloadMgrTest, DelayIsGameTimeAndNoDelaySendsAtOnce) {
    downloads->Download(server.url("/file"), record(), 0.5f);
    EXPECT_EQ(eng().http().in_flight(), 0u);
    frames(4, 0.1);  // 0.4 s of game time
    EXPECT_EQ(eng().http().in_flight(), 0u);
    EXPECT_EQ(server.requests("/file"), 0);
    // Brings the game time to 0.6 s, past the 0.5 s delay.
    frames(2, 0.1);
    ASSERT_TRUE(wait_for(1));
    EXPECT_EQ(results, std::vector<std::string>{"payload"});

    // A negative delay skips the wait altogether, so no frame is needed before the request is in
    // flight.
    downloads->Download(server.url("/file"), record(), -1);
    EXPECT_EQ(eng().http().in_flight(), 1u);  // sent inside the call
    ASSERT_TRUE(wait_for(2));
    EXPECT_EQ(results.back(), "payload");
}

TEST_F(DownloadMgrTest, HttpErrorStatusIsAFailure) {
    // No route was set for this path, and the callback must still arrive, with a null request.
    downloads->Download(server.url("/missing"), record(), 0);
    ASSERT_TRUE(wait_for(1));
    EXPECT_EQ(results, std::vector<std::string>{"<failed>"});
    bool logged = false;
    // rfind with position 0 matches only at the start of the line, so the text elsewhere in a line
    // does not count.
    for (const auto& line : log->texts()) logged = logged || line.rfind("Download failed ", 0) == 0;
    EXPECT_TRUE(logged);
}

}  // namespace
