// A failed start-up download is asked for again without limit, but the waits grow: the next
// frame, then 0.5 s doubling to the cap. Driven on the injected clock: a client that answers
// inside send (so nothing but the update itself can put a frame between two attempts), and
// the real client against a 127.0.0.1 server for answers that can never be right.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>
#include <functional>

#include "engine/fs/Files.h"
#include "engine/http/HttpClient.h"
#include "game/launch/Debug.h"
#include "game/launch/DownloadConfig.h"
#include "game/launch/GameDefine.h"
#include "game/update/RetryBackoff.h"
#include "game/update/VersionMgr.h"
#include "support/EngineFixture.h"
#include "support/TestHttpServer.h"
#include "support/TestPaths.h"
#include "tests/support/VersionMgrAccess.h"

namespace {

using testing_support::TempDir;

TEST(RetryBackoff, NextFrameThenHalfASecondDoublingToTheCap) {
    std::vector<double> waits;
    for (int failures = 1; failures <= 10; ++failures) waits.push_back(retry_wait_seconds(failures, 30));
    EXPECT_EQ(waits, (std::vector<double>{0, 0.5, 1, 2, 4, 8, 16, 30, 30, 30}));
    EXPECT_EQ(retry_wait_seconds(5, 3), 3);
    EXPECT_EQ(retry_wait_seconds(1000000, 30), 30);
}

// Finishes every request inside send() with what `answer` says: the body goes to the
// request's sink when it has one, as the real client sends it.
class SynchronousHttp : public engine::HttpClient {
public:
    struct Answer {
        engine::HttpResult result = engine::HttpResult::Success;
        std::string body;
    };
    explicit SynchronousHttp(std::function<Answer(const engine::HttpRequest&)> answer) : m_answer(std::move(answer)) {}

    void send(std::shared_ptr<engine::HttpRequest> request) override {
        request->mark_sent();
        sent.push_back(request->url());
        Answer answer = m_answer(*request);
        bool ok = answer.result == engine::HttpResult::Success;
        std::string error = ok ? "" : "refused by the test";
        if (ok && request->body_sink()) {
            try {
                request->body_sink()->write(reinterpret_cast<const std::uint8_t*>(answer.body.data()),
                                            answer.body.size());
            } catch (const std::exception& e) {
                ok = false;
                answer.result = engine::HttpResult::ConnectionError;
                error = e.what();
            }
        } else if (ok) {
            request->body_buffer().assign(answer.body.begin(), answer.body.end());
        }
        request->finish(answer.result, ok ? 200 : 0, error);
    }
    void pump() override {}
    std::size_t in_flight() const override { return 0; }

    std::vector<std::string> sent;

private:
    std::function<Answer(const engine::HttpRequest&)> m_answer;
};

class UpdateRetries : public testing_support::SystemTest {
protected:
    UpdateRetries() {
        Debug::EnableLog = true;
        DownloadConfig::downLoadPath = data.str();
    }
    ~UpdateRetries() override {
        mgr.reset();
        ResetSystemForTests();  // while the engine still runs
        m_engine.reset();
    }

    void start_engine(std::unique_ptr<engine::HttpClient> http) {
        engine::EngineOptions options;
        options.time_source = m_time;
        options.pacing = engine::Pacing::Unpaced;
        options.http = std::move(http);
        m_engine = std::make_unique<engine::Engine>(std::move(options));
    }
    // One listed file that is not packaged and not stored: the update downloads it.
    void list_one(const std::string& base, const std::string& path, const std::string& md5, std::int64_t size) {
        GameDefine::ResURL = base;
        mgr = VersionMgr::Create();
        VersionMgrAccess::TakeServerList(*mgr,
                                         "version,1.0.0.1\n" + path + "," + md5 + "," + std::to_string(size) + "\n");
        VersionMgrAccess::TakePackagedList(*mgr, "version,1.0.0.0\n");
        VersionMgrAccess::CompareMd5Local(*mgr);
        ASSERT_EQ(mgr->list_need_update().size(), 1u);
    }
    std::size_t lines_starting(const std::string& prefix) {
        std::size_t count = 0;
        for (const auto& line : log->texts()) count += line.rfind(prefix, 0) == 0;
        return count;
    }

    TempDir data;
    std::shared_ptr<engine::ManualTimeSource> m_time = std::make_shared<engine::ManualTimeSource>();
    std::unique_ptr<engine::Engine> m_engine;
    engine::ScopedCapture log;
    std::shared_ptr<VersionMgr> mgr;
};

TEST_F(UpdateRetries, AttemptsFollowTheScheduleEvenWhenTheClientAnswersInsideSend) {
    auto client = std::make_unique<SynchronousHttp>([](const engine::HttpRequest&) {
        return SynchronousHttp::Answer{engine::HttpResult::ConnectionError, ""};
    });
    SynchronousHttp& http = *client;
    start_engine(std::move(client));
    list_one("http://127.0.0.1:9/res/", "appres/a.bin", "900150983cd24fb0d6963f7d28e17f72", 3);

    bool done = false;
    mgr->DownLoadFiles([](float) {}, [&done] { done = true; });
    ASSERT_EQ(http.sent.size(), 1u);
    // When each attempt was sent, in seconds of the injected clock, over a minute.
    const double dt = 0.01;
    std::vector<double> sent_at{0};
    for (int frame = 1; frame <= 6000; ++frame) {
        const std::size_t before = http.sent.size();
        m_engine->step_frames(1, dt);
        ASSERT_LE(http.sent.size(), before + 1) << "two attempts in one frame";
        if (http.sent.size() > before) sent_at.push_back(frame * dt);
    }
    EXPECT_FALSE(done);
    // The first retry in the frame after the failure was seen, then 0.5, 1, 2, ... 30 s.
    const std::vector<double> waits = {0, 0.5, 1, 2, 4, 8, 16};
    ASSERT_EQ(sent_at.size(), waits.size() + 1) << ::testing::PrintToString(sent_at);
    for (std::size_t i = 0; i < waits.size(); ++i) {
        const double gap = sent_at[i + 1] - sent_at[i];
        EXPECT_GE(gap, waits[i] + dt - 1e-9) << "attempt " << i + 2;
        EXPECT_LE(gap, waits[i] + 3 * dt + 1e-9) << "attempt " << i + 2;
    }
    // One line per attempt.
    EXPECT_EQ(lines_starting("Download failed "), sent_at.size());
    EXPECT_EQ(lines_starting("Begin download update files "), sent_at.size());
}

TEST_F(UpdateRetries, RefusedDownloadsAndFailedStoresReachTheEngineLogWithTheGameLogOff) {
    Debug::EnableLog = false;
    const std::string body = "abc";
    const std::string md5 = "900150983cd24fb0d6963f7d28e17f72";
    auto client = std::make_unique<SynchronousHttp>([&body](const engine::HttpRequest&) {
        return SynchronousHttp::Answer{engine::HttpResult::Success, body};
    });
    SynchronousHttp& http = *client;
    start_engine(std::move(client));
    // Bytes other than the listed ones: refused at each attempt, one warning each.
    struct Refusal {
        const char* name;
        std::string path, md5;
        std::int64_t size;
        std::string line;
    };
    const std::vector<Refusal> refusals = {
        {"another MD5", "appres/a.bin", "00000000000000000000000000000000", 3,
         "Update: download refused, MD5 mismatch http://***@127.0.0.1:9/res/appres/a.bin: got " + md5 +
             ", the list says 00000000000000000000000000000000"},
        {"another size", "appres/c.bin", md5, 4,
         "Update: download refused, size mismatch http://***@127.0.0.1:9/res/appres/c.bin: got 3 bytes, the list "
         "says 4"},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        log->clear();
        http.sent.clear();
        list_one("http://user:secret@127.0.0.1:9/res/", refusal.path, refusal.md5, refusal.size);
        mgr->DownLoadFiles([](float) {}, [] {});
        m_engine->step_frames(3, 0.01);
        ASSERT_EQ(http.sent.size(), 2u);
        ASSERT_EQ(log->lines().size(), 2u) << ::testing::PrintToString(log->texts());
        for (const auto& line : log->lines()) {
            EXPECT_EQ(line.severity, engine::Severity::Warning);
            EXPECT_EQ(line.text, refusal.line);
        }
    }

    // Listed right, but a folder stands where the file goes: one error, and the update stops.
    log->clear();
    engine::files::create_directories(data.str() + "/appres/b.bin/keep");
    list_one("http://127.0.0.1:9/res/", "appres/b.bin", md5, 3);
    bool done = false;
    mgr->DownLoadFiles([](float) {}, [&done] { done = true; });
    // The store fails on the commits' thread: frames go on until it has (bounded in real time).
    for (int i = 0; i < 60000 && log->lines().empty(); ++i) {
        m_engine->step_frames(1, 0.01);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    m_engine->step_frames(100, 0.01);
    EXPECT_FALSE(done);
    ASSERT_EQ(log->lines().size(), 1u) << ::testing::PrintToString(log->texts());
    EXPECT_EQ(log->lines()[0].severity, engine::Severity::Error);
    EXPECT_EQ(log->lines()[0].text.rfind("Update stopped: a file could not be stored: ", 0), 0u)
        << log->lines()[0].text;
    EXPECT_NE(log->lines()[0].text.find("Is a directory (commit " + data.str() + "/appres/b.bin)"), std::string::npos)
        << log->lines()[0].text;
    EXPECT_FALSE(engine::files::exists(data.str() + "/version.txt"));
}

TEST_F(UpdateRetries, TheRecordIsWrittenByTheCommitsAfterTheFilesAndOneThatCannotBeEndsTheUpdateWithoutCallbacks) {
    Debug::EnableLog = false;
    start_engine(std::make_unique<SynchronousHttp>([](const engine::HttpRequest&) {
        return SynchronousHttp::Answer{engine::HttpResult::Success, "abc"};
    }));
    // A folder where the record goes: every file is stored, then writing the record fails.
    engine::files::create_directories(data.str() + "/version.txt/keep");
    list_one("http://127.0.0.1:9/res/", "appres/a.bin", "900150983cd24fb0d6963f7d28e17f72", 3);
    bool done = false;
    std::vector<float> progress;
    mgr->DownLoadFiles([&progress](float value) { progress.push_back(value); }, [&done] { done = true; });
    for (int i = 0; i < 5000 && log->lines().empty(); ++i) {
        m_engine->step_frames(1, 0.01);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    m_engine->step_frames(100, 0.01);
    EXPECT_EQ(engine::files::read_text(data.str() + "/appres/a.bin"), "abc");
    EXPECT_FALSE(done);
    EXPECT_TRUE(progress.empty());
    EXPECT_FALSE(mgr->isDone());
    ASSERT_EQ(log->lines().size(), 1u) << ::testing::PrintToString(log->texts());
    EXPECT_EQ(log->lines()[0].severity, engine::Severity::Error);
    EXPECT_EQ(log->lines()[0].text.rfind("Update stopped: the local download record could not be written: ", 0), 0u)
        << log->lines()[0].text;
    EXPECT_NE(log->lines()[0].text.find(data.str() + "/version.txt)"), std::string::npos) << log->lines()[0].text;
    EXPECT_EQ(lines_starting("write download file to disk exception "), 0u);
}

TEST_F(UpdateRetries, AFileThatCannotBeStagedIsAFailedStoreNotADownloadIntoMemory) {
    auto client = std::make_unique<SynchronousHttp>([](const engine::HttpRequest&) {
        return SynchronousHttp::Answer{engine::HttpResult::Success, "abc"};
    });
    SynchronousHttp& http = *client;
    start_engine(std::move(client));
    engine::files::write_atomic(data.str() + "/appres", std::string("a file where the folder goes"));
    list_one("http://127.0.0.1:9/res/", "appres/a.bin", "900150983cd24fb0d6963f7d28e17f72", 3);
    bool done = false;
    mgr->DownLoadFiles([](float) {}, [&done] { done = true; });
    m_engine->step_frames(10, 0.01);
    EXPECT_TRUE(http.sent.empty());
    EXPECT_FALSE(done);
    EXPECT_EQ(lines_starting("write download file to disk exception "), 1u);
    for (const auto& line : log->lines())
        if (line.text.rfind("write download file to disk exception ", 0) == 0) {
            EXPECT_EQ(line.severity, engine::Severity::Error);
            EXPECT_TRUE(line.text.ends_with("(create folder " + data.str() + "/appres/a.bin)")) << line.text;
        }
}

// Answers the server can give for ever that never match the list.
struct StormCase {
    const char* name;
    const char* path;     // served path below /res/
    int list_md5;         // 0: the file's MD5, 1: in upper case
    int size_offset;      // added to the file's size in the list
    const char* failure;  // the line each failed attempt logs
};

std::ostream& operator<<(std::ostream& out, const StormCase& c) { return out << c.name; }

class RetryStorm : public UpdateRetries, public ::testing::WithParamInterface<StormCase> {};

TEST_P(RetryStorm, CostsAFewRequestsAMinuteNotOneAFrame) {
    const StormCase& c = GetParam();
    testing_support::TestHttpServer server;
    const std::string body(1000, 'b');
    server.route("/res/appres/file.bin", 200, body);
    server.route("/res/appres/loop.bin", 302, "", {{"Location", "/res/appres/loop.bin"}});
    start_engine(nullptr);
    std::string md5 = engine::files::to_hex_lower(engine::files::md5_bytes(body.data(), body.size()));
    if (c.list_md5 == 1)
        for (char& ch : md5) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    list_one(server.url("/res/"), c.path, md5, static_cast<std::int64_t>(body.size()) + c.size_offset);

    mgr->DownLoadFiles([](float) {}, [] {});
    // A minute of the injected clock at 60 frames a second; a request in flight is waited for
    // (frames of no time, up to two minutes of real time each) before the clock moves on.
    for (int frame = 0; frame < 3600; ++frame) {
        for (int spin = 0; spin < 24000 && m_engine->http().in_flight() > 0; ++spin) {
            m_engine->http().wait(0.005);
            m_engine->step_frames(1, 0);
        }
        m_engine->step_frames(1, 1.0 / 60);
    }
    const std::size_t attempts = lines_starting("Begin download update files ");
    EXPECT_GE(attempts, 6u);
    EXPECT_LE(attempts, 12u);
    EXPECT_LE(server.requests(std::string("/res/") + c.path), 6 * 12) << "redirects included";
    EXPECT_GE(lines_starting(c.failure), attempts - 1);
    EXPECT_FALSE(engine::files::exists(data.str() + "/" + c.path));
    EXPECT_FALSE(engine::files::exists(data.str() + "/version.txt"));
}

INSTANTIATE_TEST_SUITE_P(NeverMatching, RetryStorm,
                         ::testing::Values(StormCase{"UpperCaseMd5", "appres/file.bin", 1, 0, "Download MD5 mismatch "},
                                           StormCase{"SizeOneMore", "appres/file.bin", 0, 1, "Download size mismatch "},
                                           StormCase{"SizeOneLess", "appres/file.bin", 0, -1, "Download failed "},
                                           StormCase{"NotFound", "appres/missing.bin", 0, 0, "Download failed "},
                                           StormCase{"RedirectLoop", "appres/loop.bin", 0, 0, "Download failed "}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
