// The start-up update with list signing on: the packaged list, the metadata and the server's
// list are asked for at once (the packaged version is a floor for the metadata check), the list
// is used only with its signed metadata, a refused list is a failed fetch asked again with the
// back-off until the genuine one is served, a list older than the package ends the check with
// nothing to download, and a downloaded file must be the signed one. One test server on
// 127.0.0.1 answers the version check and serves the resource folder.
#include <gtest/gtest.h>

#include <set>

#include <chrono>

#include "engine/fs/Files.h"
#include "game/update/AcceptedListVersions.h"
#include "game/update/ListMetadata.h"
#include "support/TestHttpServer.h"
#include "tests/update/SignedListFixture.h"
#include "tests/update/UpdateFixture.h"

namespace update_tests {
namespace {

using engine::Severity;

const std::int64_t kNow =
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
constexpr std::int64_t kDay = 24 * 3600;

const std::vector<TestFile> kPackagedFiles = {{"Android", "manifest 1"}, {"appres/hybrid/game.dll.bytes", "game 1"}};
const std::vector<TestFile> kNewFiles = {{"Android", "manifest 2"},
                                         {"appres/hybrid/game.dll.bytes", "game 2, a little longer"},
                                         {"appres/text/welcome.txt", "hello"}};

class SignedUpdate : public UpdateFlow {
protected:
    SignedUpdate() {
        dev_base = server.base_url();
        server.route("/tv3update",
                     R"({"code":0,"ecp":0,"data":{"status":"1","url":")" + server.url("/res/") + R"("}})");
        server.serve_folder("/res/", path("server"));
        // The first key is the old one of a rotation: the lists here are signed with the second.
        write(settings_path(), R"({"request_salt": " qwerty", "retry_backoff_cap_seconds": 1,
            "list_signing_public_keys": [")" +
                                   old_key.public_hex() + R"(", ")" + key.public_hex() + R"("]})");
        std::string packaged = "version,1.0.3.1\n";
        for (const auto& file : kPackagedFiles) packaged += file.path + "," + md5(file.content) + "\n";
        write(path("packaged") + "/VersionFile/Version.txt", packaged);
    }

    static std::string md5(const std::string& text) {
        return engine::files::to_hex_lower(engine::files::md5_bytes(text.data(), text.size()));
    }
    // Serves the files, the list and (when given) its metadata, replacing what was served.
    void serve(const std::vector<TestFile>& files, const std::string& list,
               const std::optional<std::string>& metadata) {
        fs::remove_all(path("server"));
        for (const auto& file : files) write(path("server") + "/" + file.path, file.content);
        write(path("server") + "/Version.txt", list);
        if (metadata) write(path("server") + "/Version.txt.sig", *metadata);
    }
    void serve(const std::vector<TestFile>& files, const Publication& publication) {
        serve(files, publication.list, publication.metadata);
    }
    Publication genuine(const std::string& version, const std::vector<TestFile>& files) const {
        return update_tests::publish(key, version, files, kNow - 3600, kNow + 7 * kDay);
    }

    // Starts a check and steps frames until it answered or `metadata_requests` were made.
    void start_check(int metadata_requests = 1000) {
        connect_client();
        log->clear();
        answer.reset();
        mgr = VersionMgr::Create();
        mgr->StartCheckVersion([this](bool has_update) { answer = has_update; });
        run_until([&] { return answer || server.requests("/res/Version.txt.sig") >= metadata_requests; });
    }
    std::optional<std::string> accepted_version() { return prefs->get(AcceptedListVersions::key_of("Version.txt")); }
    std::size_t refusals(const std::string& verdict) {
        std::size_t count = 0;
        for (const auto& line : log->lines())
            if ((line.severity == Severity::Error &&
                 line.text.rfind("Resource list refused (" + verdict + "): ", 0) == 0) ||
                (line.severity == Severity::Warning &&
                 line.text.rfind("Update: resource list Version.txt refused (" + verdict + "): ", 0) == 0))
                ++count;
        return count;
    }

    const TestSigningKey old_key{21}, key{22}, other_key{23};
    testing_support::TestHttpServer server;
    std::optional<bool> answer;
};

TEST_F(SignedUpdate, AListSignedWithTheSecondKeyIsCheckedBeforeUseDownloadedAndItsVersionKept) {
    serve(kNewFiles, genuine("1.0.3.2", kNewFiles));
    start_check();
    ASSERT_EQ(answer, std::optional<bool>(true)) << ::testing::PrintToString(log->texts());
    EXPECT_EQ(listed(),
              (std::vector<std::string>{"Android", "appres/hybrid/game.dll.bytes", "appres/text/welcome.txt"}));
    EXPECT_EQ(accepted_version(), "1.0.3.2");
    // The packaged list first (its version is a floor), then the metadata, then the list.
    std::vector<std::string> order = lines_starting({"ReadFileFromAndroid", server.url("/res/Version.txt")});
    EXPECT_EQ(order, (std::vector<std::string>{"ReadFileFromAndroid", server.url("/res/Version.txt.sig"),
                                               server.url("/res/Version.txt")}));

    ASSERT_TRUE(download());
    for (const auto& file : kNewFiles) EXPECT_EQ(read(path("data") + "/" + file.path), file.content) << file.path;
    EXPECT_EQ(record().substr(0, 16), "version,1.0.3.2\n");
    EXPECT_EQ(log_count_prefix("Resource list refused"), 0u);
}

// The packaged list, the metadata and the list are asked for in the frame that takes the
// version check's answer, so with frames long enough for every transfer to end, the list is
// taken in the next frame. Counted in frames, never in time.
TEST_F(SignedUpdate, TheListIsTakenInTheFrameAfterTheVersionCheckAnswer) {
    serve(kNewFiles, genuine("1.0.3.2", kNewFiles));
    connect_client();
    log->clear();
    mgr = VersionMgr::Create();
    mgr->StartCheckVersion([this](bool has_update) { answer = has_update; });
    auto logged = [&](const std::string& prefix) { return log_count_prefix(prefix) > 0; };
    std::optional<std::uint64_t> answered_at, taken_at;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!taken_at && std::chrono::steady_clock::now() < deadline) {
        frames(1);
        const std::uint64_t frame = eng().clock().frame_count();
        if (!answered_at && logged("ResURL: ")) answered_at = frame;
        if (!taken_at && logged("读取所有热更文件内容：")) taken_at = frame;
        // The rest of the frame: every transfer under way ends.
        while (eng().http().transferring() > 0 && std::chrono::steady_clock::now() < deadline)
            eng().http().run_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(answered_at && taken_at) << ::testing::PrintToString(log->texts());
    EXPECT_EQ(*taken_at, *answered_at + 1);
    // In the order the requests went out.
    EXPECT_EQ(lines_starting({"ReadFileFromAndroid", server.url("/res/Version.txt")}),
              (std::vector<std::string>{"ReadFileFromAndroid", server.url("/res/Version.txt.sig"),
                                        server.url("/res/Version.txt")}));
    ASSERT_TRUE(run_until([&] { return answer.has_value(); }));
    EXPECT_EQ(answer, std::optional<bool>(true));
    EXPECT_EQ(accepted_version(), "1.0.3.2");
}

// The packaged list cannot be read: the check ends there, as without the overlap; the list
// that went out with it is not used and not asked for again.
TEST_F(SignedUpdate, WhenThePackagedListCannotBeReadTheCheckEndsAndTheListIsNotUsed) {
    serve(kNewFiles, genuine("1.0.3.2", kNewFiles));
    fs::remove(path("packaged") + "/VersionFile/Version.txt");
    connect_client();
    log->clear();
    mgr = VersionMgr::Create();
    mgr->StartCheckVersion([this](bool has_update) { answer = has_update; });
    ASSERT_TRUE(run_until([&] {
        return log_count_prefix("ReadFileFromAndroid Error: ") > 0 && server.requests("/res/Version.txt.sig") > 0;
    }));
    frames(120, 0.05);  // six seconds: past the back-off cap of a retry
    EXPECT_FALSE(answer.has_value());
    EXPECT_EQ(log_count_prefix("ReadFileFromAndroid Error: "), 1u);
    EXPECT_EQ(log_count_prefix("读取所有热更文件内容："), 0u);
    EXPECT_EQ(log_count_prefix("Resource list refused"), 0u);
    EXPECT_TRUE(mgr->list_file().empty());
    EXPECT_FALSE(accepted_version().has_value());
    EXPECT_EQ(server.requests("/res/Version.txt.sig"), 1);
    EXPECT_LE(server.requests("/res/Version.txt"), 1);
}

TEST_F(SignedUpdate, CacheSafeAddressesCarryTheMd5OrAFreshValueAndFilesAreStoredUnderTheirListPaths) {
    const Publication publication = genuine("1.0.3.2", kNewFiles);
    for (const bool signed_lists : {true, false}) {
        SCOPED_TRACE(signed_lists ? "signed lists" : "unsigned lists");
        fs::remove_all(path("data"));
        fs::create_directories(path("data"));
        write(settings_path(),
              R"({"request_salt": " qwerty", "cache_safe_addresses": true)" +
                  (signed_lists ? R"(, "list_signing_public_keys": [")" + key.public_hex() + R"("])" : std::string()) +
                  "}");
        serve(kNewFiles, publication.list,
              signed_lists ? std::optional<std::string>(publication.metadata) : std::nullopt);
        server.reset_counts();
        start_check();
        ASSERT_EQ(answer, std::optional<bool>(true)) << ::testing::PrintToString(log->texts());
        ASSERT_TRUE(download());
        std::vector<std::string> lists = {"/res/Version.txt"};
        if (signed_lists) lists.push_back("/res/Version.txt.sig");
        std::set<std::string> values;
        for (const auto& list : lists) {
            const auto request = server.last_request(list);
            ASSERT_TRUE(request) << list;
            EXPECT_EQ(request->target.rfind(list + "?t=", 0), 0u) << request->target;
            values.insert(request->target.substr(request->target.find('=')));
        }
        EXPECT_EQ(values.size(), lists.size()) << "each list request has a value of its own";
        for (const auto& file : kNewFiles) {
            const auto request = server.last_request("/res/" + file.path);
            ASSERT_TRUE(request) << file.path;
            EXPECT_EQ(request->target, "/res/" + file.path + "?md5=" + md5(file.content));
            EXPECT_EQ(read(path("data") + "/" + file.path), file.content) << file.path;
        }
        for (const auto& entry : fs::recursive_directory_iterator(path("data")))
            EXPECT_EQ(entry.path().string().find('?'), std::string::npos) << entry.path();
        EXPECT_EQ(record().substr(0, 16), "version,1.0.3.2\n");
    }
}

TEST_F(SignedUpdate, ARefusedListIsAFailedFetchAskedAgainUntilTheGenuineOneIsServed) {
    const Publication next = genuine("1.0.3.3", kNewFiles);
    std::string oversized(list_metadata::kMaxFileBytes + 1, 'x');
    struct Case {
        const char* what;
        std::string list;
        std::optional<std::string> metadata;
        const char* verdict;
        bool metadata_passes;     // then the list itself is checked
        std::string reason = {};  // when the reason matters: the caps end the transfer
    };
    const Case cases[] = {
        {"no metadata", next.list, std::nullopt, "no metadata", false},
        {"metadata past the size cap", next.list, oversized, "malformed metadata", false,
         "the metadata is larger than 33554432 bytes"},
        {"signed by a key not configured", next.list,
         update_tests::publish(other_key, "1.0.3.3", kNewFiles, kNow - 3600, kNow + kDay).metadata, "unknown key",
         false},
        {"expired", next.list, update_tests::publish(key, "1.0.3.3", kNewFiles, kNow - 8 * kDay, kNow - kDay).metadata,
         "expired", false},
        {"older than the version accepted before", genuine("1.0.3.2", kNewFiles).list,
         genuine("1.0.3.2", kNewFiles).metadata, "rollback", false},
        {"a list longer than the signed one", next.list + "appres/evil.bytes," + md5("evil") + ",4\n", next.metadata,
         "list changed", true, "the list is larger than the signed " + std::to_string(next.list.size()) + " bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        prefs->remove(AcceptedListVersions::key_of("Version.txt"));
        if (std::string(c.verdict) == "rollback") AcceptedListVersions(*prefs).accept("Version.txt", "1.0.3.3");
        serve(kNewFiles, c.list, c.metadata);
        server.reset_counts();
        start_check(3);
        EXPECT_FALSE(answer.has_value());
        EXPECT_GE(server.requests("/res/Version.txt.sig"), 3);
        // The list goes out with each metadata request (the last one's may still be on its way).
        EXPECT_LE(server.requests("/res/Version.txt"), server.requests("/res/Version.txt.sig") + 1);
        if (c.metadata_passes) {
            EXPECT_GE(server.requests("/res/Version.txt"), 2);
        }
        // Each attempt refused for that reason, in the game's log and the engine's.
        EXPECT_GE(refusals(c.verdict), 4u) << ::testing::PrintToString(log->texts());
        EXPECT_EQ(log_count_prefix("Resource list refused ("), refusals(c.verdict) / 2);
        if (!c.reason.empty()) {
            EXPECT_TRUE(
                log->contains(Severity::Error, "Resource list refused (" + std::string(c.verdict) + "): " + c.reason));
        }
        EXPECT_TRUE(mgr->list_file().empty());
        EXPECT_EQ(server.requests("/res/Android"), 0);
        if (std::string(c.verdict) != "rollback") {
            EXPECT_FALSE(accepted_version().has_value());
        }

        // The same check goes on: the genuine list is taken at its next attempt.
        serve(kNewFiles, next);
        ASSERT_TRUE(run_until([&] { return answer.has_value(); }));
        EXPECT_EQ(answer, std::optional<bool>(true));
        EXPECT_EQ(accepted_version(), "1.0.3.3");
    }
}

TEST_F(SignedUpdate, AListOlderThanThePackageIsRefusedAndTheCheckEndsWithNothingToDownload) {
    write(path("data") + "/version.txt", "version,1.0.3.1\nappres/extra.bytes," + md5("extra") + "\n");
    write(path("data") + "/appres/extra.bytes", "extra");
    serve(kPackagedFiles, genuine("1.0.3.0", kPackagedFiles));
    start_check();
    ASSERT_EQ(answer, std::optional<bool>(false));
    EXPECT_EQ(server.requests("/res/Version.txt.sig"), 1);
    EXPECT_LE(server.requests("/res/Version.txt"), 1) << "only with the metadata";
    EXPECT_EQ(refusals("rollback"), 2u);
    EXPECT_TRUE(log->contains("The resource server's list is older than the package 1.0.3.1: nothing to download"));
    EXPECT_FALSE(accepted_version().has_value());
    // The record stays in use, as when an unsigned list is older than the package.
    EXPECT_TRUE(mgr->CheckFileIsInVersionFile("appres/extra.bytes"));
}

TEST_F(SignedUpdate, ADownloadedFileThatIsNotTheSignedOneIsNotStored) {
    // The list's MD5 is that of the served bytes, but the metadata signs other bytes of the
    // same size: what an MD5 collision would give.
    std::vector<TestFile> served = kNewFiles;
    served[1].content = "game 2, a little LONGER";
    const std::string list = server_list("1.0.3.2", served);
    serve(served, list,
          signed_file(metadata_of("Version.txt", "1.0.3.2", kNewFiles, list, kNow - 3600, kNow + kDay), key));
    start_check();
    ASSERT_EQ(answer, std::optional<bool>(true)) << ::testing::PrintToString(log->texts());

    bool done = false;
    mgr->DownLoadFiles([](float) {}, [&done] { done = true; });
    run_until([&] { return server.requests("/res/appres/hybrid/game.dll.bytes") >= 3; });
    EXPECT_FALSE(done);
    EXPECT_GE(server.requests("/res/appres/hybrid/game.dll.bytes"), 3);
    EXPECT_FALSE(fs::exists(path("data") + "/appres/hybrid/game.dll.bytes"));
    EXPECT_FALSE(record_exists());
    EXPECT_TRUE(log->contains(Severity::Error, "Download refused " + server.url("/res/appres/hybrid/game.dll.bytes") +
                                                   ": the file's SHA-256 is not the signed one"));
    EXPECT_TRUE(log->contains(Severity::Warning, "Update: download refused, not the signed file: " +
                                                     server.url("/res/appres/hybrid/game.dll.bytes") +
                                                     ": the file's SHA-256 is not the signed one"));
}

}  // namespace
}  // namespace update_tests
