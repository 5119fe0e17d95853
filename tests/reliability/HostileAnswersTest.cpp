// Version-check answers that anyone on the path to the plain-HTTP game server can send: nested
// far too deep, a hundred megabytes long (announced, or streamed without a length), announcing
// an address with a password in it, announcing an address of nearly a megabyte. The runner refuses or records them without crashing, and its logs and events file
// keep neither the password nor the whole address.
#include "Harness.h"

#include "engine/core/EventsFile.h"
#include "support/TestHttpServer.h"

namespace reliability {
namespace {

class HostileAnswers : public ReliabilityTest {
protected:
    // One run against a game server that gives `answer` to the version check; the run stays
    // on the loading screen, and is stopped once `reached` holds.
    RunResult run_with_answer(const std::string& answer, bool log_on, const std::string& what,
                              const std::function<bool(const Events&)>& reached) {
        m_server.route("/tv3update", answer);
        write_settings("settings.template.json", m_server.base_url());
        auto args = runner_args("agree-and-enter.json", {}, true);
        if (!log_on) *std::find(args.begin(), args.end(), std::string("on")) = "off";
        return run_until(args, what, reached);
    }
    std::string answer_announcing(const std::string& url) const {
        return R"({"code":0,"ecp":0,"data":{"url":")" + url + R"("}})";
    }

    testing_support::TestHttpServer m_server;
};

TEST_F(HostileAnswers, AnAnswerNestedFortyThousandLevelsDeepIsRefusedNamingTheLimit) {
    const std::string answer = R"({"code":0,"ecp":0,"data":)" + std::string(40000, '[') + std::string(40000, ']') + "}";
    for (bool log_on : {true, false}) {
        SCOPED_TRACE(log_on ? "log on" : "log off");
        // The refusal names the input and the place, and quotes none of it.
        const std::string line = "the version-check answer: JSON nested deeper than 64 levels at line 1, column 89";
        auto result = run_with_answer(answer, log_on, "the refusal",
                                      [&](const Events& events) { return events.logged_containing(line); });
        EXPECT_TRUE(result.stopped_while_waiting()) << "waits on the loading screen, no crash: " << result.err;
        EXPECT_EQ(result.events.count_logged_containing(line), 1u);
        for (const auto& text : result.events.log_texts()) {
            if (text.find(line) != std::string::npos) {
                EXPECT_EQ(text.find("[["), std::string::npos) << text;
            }
        }
        EXPECT_EQ(result.events.http_count_containing("Version.txt"), 0u);
    }
}

// The answer's cap ends the request at its headers (a length is announced) or as soon as the
// streamed body passes it: a failed attempt, asked again with back-off, never a 100 MB body in
// the runner's memory or a frame spent parsing it.
TEST_F(HostileAnswers, AHundredMegabyteAnswerIsAFailedAttemptAskedAgain) {
    constexpr std::size_t kSize = 100u << 20;
    for (bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "streamed without a length" : "length announced");
        testing_support::TestHttpServer server;
        if (streamed) {
            server.handle("/tv3update", [](const httplib::Request&, httplib::Response& response) {
                response.set_chunked_content_provider("application/json",
                                                      [](std::size_t offset, httplib::DataSink& sink) {
                                                          static const std::string piece(64 * 1024, ' ');
                                                          if (offset >= kSize) {
                                                              sink.done();
                                                              return true;
                                                          }
                                                          return sink.write(piece.data(), piece.size());
                                                      });
            });
        } else {
            server.route("/tv3update", "{" + std::string(kSize, ' ') + "}");
        }
        write_settings("settings.template.json", server.base_url());
        const std::string line = "over the limit of 1048576 bytes";
        // Followed until the second attempt failed (however slow the machine), then stopped.
        auto result = run_until(runner_args("agree-and-enter.json", {}, true), "two answers over the limit",
                                [&](const Events& events) { return events.count_logged_containing(line) >= 2; });
        EXPECT_TRUE(result.stopped_while_waiting()) << "waits on the loading screen, no crash: " << result.err;
        EXPECT_GE(result.events.count_logged_containing(line), 2u) << "asked again";
        EXPECT_EQ(result.events.http_count_containing("Version.txt"), 0u);
    }
}

TEST_F(HostileAnswers, APasswordInTheAnnouncedAddressReachesNoLogAndNoEvent) {
    const std::string password = "s3cretPassw0rd";
    const std::string announced = "http://reader:" + password +
                                  "@127.0.0.1:" + m_server.base_url().substr(m_server.base_url().rfind(':') + 1) +
                                  "/res/";
    for (bool log_on : {true, false}) {
        SCOPED_TRACE(log_on ? "log on" : "log off");
        auto result =
            run_with_answer(answer_announcing(announced), log_on, "the list's request",
                            [](const Events& events) { return events.http_count_containing("/res/Version.txt") > 0; });
        EXPECT_TRUE(result.stopped_while_waiting()) << result.err;
        // The list's requests (a failed one is asked again), every one recorded redacted.
        const std::size_t lists = result.events.http_count_containing("/res/Version.txt");
        EXPECT_GE(lists, 1u);
        EXPECT_EQ(result.events.http_count_containing("http://***@127.0.0.1:"), lists);
        EXPECT_EQ(read_text(result.events_file).find(password), std::string::npos);
        EXPECT_EQ(result.err.find(password), std::string::npos);
        if (log_on) {
            EXPECT_TRUE(result.events.logged_containing("ResURL: http://***@127.0.0.1:"));
        }
    }
}

TEST_F(HostileAnswers, AnAddressOfNearlyAMegabyteIsRecordedAsABoundedPrefix) {
    const std::string announced = m_server.url("/res/") + std::string(900 * 1024, 'a') + "/";
    for (bool log_on : {true, false}) {
        SCOPED_TRACE(log_on ? "log on" : "log off");
        auto result =
            run_with_answer(answer_announcing(announced), log_on, "the list's request", [](const Events& events) {
                for (const auto& event : events.of_kind("http"))
                    if (event.contains("cut")) return true;
                return false;
            });
        EXPECT_TRUE(result.stopped_while_waiting()) << result.err;
        bool list_recorded = false;
        for (const auto& event : result.events.of_kind("http")) {
            if (!event.contains("cut")) continue;
            list_recorded = true;
            EXPECT_EQ(event["url"].get<std::string>(), announced.substr(0, engine::EventsFile::kMaxTextBytes));
            EXPECT_EQ(event["cut"]["url"], announced.size() + std::string("Version.txt").size());
        }
        EXPECT_TRUE(list_recorded);
        for (const auto& line : result.events.lines)
            EXPECT_LT(line.dump().size(), 2 * engine::EventsFile::kMaxTextBytes) << line.value("kind", "");
    }
}

}  // namespace
}  // namespace reliability
