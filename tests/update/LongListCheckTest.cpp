// A version check of a 100,000-entry list through the real steps (the test server on 127.0.0.1
// serves the list; the packaged list, the record and the downloaded copies are files): the
// frames go on while its comparison waits on the hash of a large copy, its lines are written
// over several frames, and it answers with the same result and the same lines, in the same
// order, as the comparison made at once on the calling thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/fs/Files.h"
#include "support/TestHttpServer.h"
#include "tests/support/VersionMgrAccess.h"
#include "tests/update/UpdateFixture.h"

namespace update_tests {
namespace {

// The data folder, except that hashing one file waits until the test lets it go (bounded).
class HeldFiles final : public list_comparison::LocalFiles {
public:
    explicit HeldFiles(std::string held) : m_held(std::move(held)) {}
    bool exists(const std::string& path) const override { return engine::files::is_file(path); }
    bool folder_exists(const std::string& path) const override { return engine::files::is_directory(path); }
    std::string md5_hex(const std::string& path) const override {
        if (path.ends_with(m_held)) {
            m_waiting = true;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (!m_open && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return engine::files::md5_file_hex(path);
    }
    bool waiting() const { return m_waiting; }
    void open() { m_open = true; }

private:
    std::string m_held;
    mutable std::atomic<bool> m_waiting{false};
    std::atomic<bool> m_open{false};
};

// Counts the comparison's lines as they are written.
class NeedUpdateLines final : public engine::LogSink {
public:
    void write(engine::Severity, std::string_view text) override { m_count += text.rfind("NeedUpdate:", 0) == 0; }
    std::size_t count() const { return m_count.load(); }

private:
    std::atomic<std::size_t> m_count{0};
};

const std::string kMd5A = "0cc175b9c0f1b6a831c399e269772661";  // "a"

std::string md5_like(int i) {
    char text[40];
    std::snprintf(text, sizeof text, "%032x", static_cast<unsigned>(i) * 2654435761u);
    return text;
}

class LongListCheck : public UpdateFlow {
protected:
    static constexpr int kEntries = 100000;

    LongListCheck() {
        dev_base = server.base_url();
        // Every 50th entry changed, every 100th not packaged; two refused paths; a record of
        // every 20th path; downloaded copies: one current (a large file), one stale, one
        // current though unpackaged.
        server_list = "version,1.0.3.2\n../outside," + kMd5A + ",1\n";
        packaged = "version,1.0.3.1\n";
        record = "version,1.0.3.1\n";
        for (int i = 0; i < kEntries; ++i) {
            const std::string path = "appres/g" + std::to_string(i % 300) + "/item" + std::to_string(i) + ".bytes";
            const std::string md5 = md5_like(i);
            server_list += path + "," + md5 + "," + std::to_string(100 + i % 50) + "\n";
            if (i % 100 != 7) packaged += path + "," + (i % 50 == 3 ? md5_like(i + kEntries) : md5) + "\n";
            if (i % 20 == 0) record += path + "," + md5 + "\n";
            if (i == 5000) server_list += "C:/drive," + kMd5A + ",1\n";
        }
        const std::string big(16 << 20, 'a');
        large_path = "appres/g3/item3.bytes";  // changed in the package: hashed
        write(path("data") + "/" + large_path, big);
        large_md5 = engine::files::md5_file_hex(path("data") + "/" + large_path);
        replace_md5(large_path, large_md5);
        write(path("data") + "/appres/g53/item53.bytes", "stale");
        write(path("data") + "/appres/g7/item7.bytes", "a");
        replace_md5("appres/g7/item7.bytes", kMd5A);
        write(path("packaged") + "/VersionFile/Version.txt", packaged);
        write(path("data") + "/version.txt", record);
        server.route("/tv3update",
                     R"({"code":0,"ecp":0,"data":{"status":"1","url":")" + server.url("/res/") + R"("}})");
        server.route("/res/Version.txt", server_list);
    }

    void replace_md5(const std::string& path, const std::string& md5) {
        const std::size_t at = server_list.find("\n" + path + ",") + path.size() + 2;
        server_list.replace(at, 32, md5);
    }

    testing_support::TestHttpServer server;
    std::string server_list, packaged, record, large_path, large_md5;
};

TEST_F(LongListCheck, TheFramesGoOnAndTheAnswerAndItsLinesAreThoseOfTheComparisonMadeAtOnce) {
    // The comparison made at once, on this thread.
    GameDefine::ResURL = server.url("/res/");
    auto reference = VersionMgr::Create();
    log->clear();
    VersionMgrAccess::TakeServerList(*reference, server_list);
    VersionMgrAccess::TakePackagedList(*reference, packaged);
    VersionMgrAccess::TakeLocalRecord(*reference, record);
    ASSERT_TRUE(VersionMgrAccess::CompareVersion(*reference));
    VersionMgrAccess::CompareMd5Local(*reference);
    const auto expected_lines = log->lines();
    std::vector<std::string> expected_listed;
    for (const auto& item : reference->list_need_update()) expected_listed.push_back(*item.res_path);
    const std::string expected_record = resource_list::record_text("", reference->dicDownLoadLocalPath);
    ASSERT_GT(expected_listed.size(), 2000u);
    EXPECT_TRUE(reference->CheckFileIsInVersionFile(large_path));  // its copy was hashed and is current
    reference.reset();
    SystemTestAccess::Reset<VersionMgr>();

    // The check, with the hash of the large copy held: the comparison may not hold up a frame.
    connect_client();
    log->clear();
    mgr = VersionMgr::Create();
    auto files = std::make_shared<HeldFiles>(large_path);
    VersionMgrAccess::UseLocalFiles(*mgr, files);
    std::optional<bool> answer;
    mgr->StartCheckVersion([&answer](bool has_update) { answer = has_update; });
    auto need_update_lines = std::make_shared<NeedUpdateLines>();
    engine::Log::add_sink(need_update_lines);
    std::uint64_t frames_run = 0;
    std::vector<std::size_t> lines_per_frame;  // comparison lines written by the end of each frame
    const int hook = eng().add_frame_hook([&] {
        ++frames_run;
        lines_per_frame.push_back(need_update_lines->count());
    });
    ASSERT_TRUE(run_until([&] { return files->waiting(); }));
    const std::uint64_t frames_before = frames_run;
    frames(30);
    EXPECT_FALSE(answer.has_value());  // the comparison waits on the worker, the frames go on
    EXPECT_FALSE(log->contains("listNeedUpdate Count:" + std::to_string(expected_listed.size())));
    const std::uint64_t frames_while_held = frames_run - frames_before;
    files->open();
    ASSERT_TRUE(run_until([&] { return answer.has_value(); }));
    eng().remove_frame_hook(hook);
    engine::Log::remove_sink(need_update_lines);
    EXPECT_EQ(frames_while_held, 30u);
    EXPECT_EQ(answer, std::optional<bool>(true));

    // The same lines from the first refusal on, less the two of the packaged list's fetch.
    auto lines = log->lines();
    auto first = std::find_if(lines.begin(), lines.end(),
                              [](const auto& line) { return line.text.rfind("Skipped list entry", 0) == 0; });
    ASSERT_NE(first, lines.end());
    std::vector<engine::CaptureSink::Line> got(first, lines.end());
    std::erase_if(got, [](const auto& line) {
        return line.text.rfind("packageResPath: ", 0) == 0 || line.text == "ReadFileFromAndroid";
    });
    ASSERT_EQ(got.size(), expected_lines.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected_lines[i]) << "line " << i;
    EXPECT_EQ(listed(), expected_listed);
    EXPECT_EQ(resource_list::record_text("", mgr->dicDownLoadLocalPath), expected_record);

    // The comparison's lines came over several frames, none of them carrying all.
    std::size_t frames_with_lines = 0;
    for (std::size_t i = 1; i < lines_per_frame.size(); ++i)
        frames_with_lines += lines_per_frame[i] > lines_per_frame[i - 1];
    EXPECT_GT(frames_with_lines, 1u);
}

}  // namespace
}  // namespace update_tests
