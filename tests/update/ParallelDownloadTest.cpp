// Several files at once (parallel_downloads): they arrive in any order, each is checked and
// stored as it comes, a failing one is asked for again with its own back-off while the others
// go on, and the record lists the files in list order once every one is stored. The development
// server holds or refuses chosen files.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "engine/fs/Files.h"
#include "engine/http/HttpClient.h"
#include "tests/update/UpdateFixture.h"

namespace update_tests {
namespace {

std::string md5(const std::string& text) {
    return engine::files::to_hex_lower(engine::files::md5_bytes(text.data(), text.size()));
}

class ParallelDownload : public UpdateFlow {
protected:
    // Six changed files in folders of their own (list order: 1 to 6), the deployment asking for
    // `parallel` at once.
    void publish_six(int parallel) {
        for (int i = 1; i <= 6; ++i) {
            const std::string name = "appres/s" + std::to_string(i) + "/file.bytes";
            names.push_back(name);
            packaged[name] = "old " + name;
            server[name] = "new content of " + name + std::string(static_cast<std::size_t>(i) * 1000, 'x');
        }
        publish_packaged(resources("v1", packaged), "1.0.3.0");
        publish_server(resources("v2", server), "1.0.3.2");
        write(settings_path(),
              R"({"request_salt": " qwerty", "parallel_downloads": )" + std::to_string(parallel) + "}");
    }
    std::string request_path(int i) const { return "/res/" + names[static_cast<std::size_t>(i - 1)]; }
    std::string expected_record() const {
        std::string text = "version,1.0.3.2\n";
        for (const auto& name : names) text += name + "," + md5(server.at(name)) + "\n";
        return text;
    }

    std::vector<std::string> names;
    Files packaged, server;
};

TEST_F(ParallelDownload, FilesArriveInAnyOrderAndTheRecordListsThemInListOrderOnceAllAreStored) {
    publish_six(4);
    start_dev_server();
    // The first two files are held, so the later ones arrive before them.
    set_faults(R"([{"path": ")" + request_path(1) + R"(", "delay_ms": 400},
                   {"path": ")" +
               request_path(2) + R"(", "delay_ms": 200}])");
    connect_client();
    ASSERT_EQ(check(), std::optional<bool>(true));
    std::vector<std::string> finished;
    eng().http().add_finished_observer([&finished](const engine::HttpRequest& request) {
        if (request.url().find("/file.bytes") != std::string::npos) finished.push_back(request.url());
    });
    std::size_t most_in_flight = 0;
    bool done = false;
    mgr->DownLoadFiles([this](float value) { progress.push_back(value); }, [&done] { done = true; });
    ASSERT_TRUE(run_until([&] {
        most_in_flight = std::max(most_in_flight, eng().http().in_flight());
        return done;
    }));

    EXPECT_EQ(most_in_flight, 4u);
    ASSERT_EQ(finished.size(), 6u);
    EXPECT_NE(finished.front(), dev_base + request_path(1)) << "the held file came first";
    EXPECT_EQ(finished.back(), dev_base + request_path(1));
    for (int i = 1; i <= 6; ++i) EXPECT_EQ(dev_attempts(request_path(i)), 1) << i;
    for (const auto& name : names) EXPECT_EQ(read(path("data") + "/" + name), server.at(name)) << name;
    EXPECT_EQ(record(), expected_record());
    EXPECT_EQ(progress, std::vector<float>{1.0f});
    EXPECT_EQ(mgr->_downloadIndex, 6);
    EXPECT_TRUE(mgr->isDone());
}

TEST_F(ParallelDownload, AFailingFileIsAskedAgainWithItsBackOffWhileTheOthersAreStored) {
    publish_six(3);
    start_dev_server();
    // The others take 50 ms each, so they are still coming in while it waits.
    std::string faults = R"([{"path": ")" + request_path(2) + R"(", "status": 503})";
    for (int i : {1, 3, 4, 5, 6}) faults += R"(, {"path": ")" + request_path(i) + R"(", "delay_ms": 50})";
    set_faults(faults + "]");
    connect_client();
    ASSERT_EQ(check(), std::optional<bool>(true));
    bool done = false;
    mgr->DownLoadFiles([](float) {}, [&done] { done = true; });
    auto others_stored = [&] {
        for (int i = 1; i <= 6; ++i)
            if (i != 2 && !fs::exists(path("data") + "/" + names[static_cast<std::size_t>(i - 1)])) return false;
        return true;
    };
    // The others do not wait out its back-off: they are all stored before its third attempt,
    // which comes 0.5 s after its second (30 frames here, each allowed 20 ms of real time).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!others_stored() && std::chrono::steady_clock::now() < deadline) {
        frames(1);
        eng().http().wait(0.02);
    }
    ASSERT_TRUE(others_stored());
    EXPECT_LE(dev_attempts(request_path(2)), 2) << "the other files waited for the failing one";
    ASSERT_TRUE(run_until([&] { return dev_attempts(request_path(2)) >= 4; }));
    EXPECT_FALSE(done);
    EXPECT_FALSE(record_exists());
    EXPECT_FALSE(fs::exists(path("data") + "/" + names[1]));
    EXPECT_FALSE(mgr->CheckFileIsInVersionFile(names[0]));
    for (int i : {1, 3, 4, 5, 6}) EXPECT_EQ(dev_attempts(request_path(i)), 1) << i;
    // Its own back-off: the next frame, then 0.5 s and 1 s (the clock moves 1/60 s a frame).
    const double started = time().now_seconds();
    const int attempts_before = dev_attempts(request_path(2));
    ASSERT_TRUE(run_until([&] { return dev_attempts(request_path(2)) > attempts_before; }));
    EXPECT_GE(time().now_seconds() - started, 0.9);

    set_faults("[]");
    ASSERT_TRUE(run_until([&] { return done; }));
    EXPECT_EQ(read(path("data") + "/" + names[1]), server.at(names[1]));
    EXPECT_EQ(record(), expected_record());
    EXPECT_EQ(mgr->_downloadIndex, 6);
}

}  // namespace
}  // namespace update_tests
