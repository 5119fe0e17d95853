/*
 * Runs the on-demand loader and its version manager against a local HTTP server and checks what is
 * requested, stored, recorded in the preferences and logged. A test publishes bundles together
 * with a list of their MD5s, starts a task, and drives frames until the task is done. The loader
 * walks the manifest's dependencies and has the version manager bring each bundle up to date
 * before it is opened. List, manifest and open bundles stay in shared static state between calls,
 * so tests that repeat a scenario reset that state first. The second fixture repeats the setting
 * with signed lists, where a file must match the signed metadata as well as the list.
 */
#include "AssetsFixture.h"

#include <algorithm>
#include <functional>
#include <map>

#include "engine/bundle/TextResource.h"
#include "engine/core/Errors.h"
#include "engine/scene/ObjectTemplate.h"
#include "game/assets/SimpleLoader.h"
#include "game/update/AcceptedListVersions.h"
#include "game/update/SignedListFetch.h"
#include "support/TestHttpServer.h"
#include "tests/update/SignedListFixture.h"

namespace assets_test {
namespace {

// Gives the lower-case hex form, the same text that stands in the published list and that the
// version manager stores in the preferences, so the three can be compared as plain strings.
std::string md5_of(const std::string& bytes) {
    return engine::files::to_hex_lower(engine::files::md5_bytes(bytes.data(), bytes.size()));
}

// The on-demand set served from a real server on 127.0.0.1: ResURL ".../res/" makes the
// on-demand base ".../res_async/".
class OnDemandTest : public AssetsTest {
protected:
    // The base constructor has already pointed the download folder into the temporary folder; this
    // adds the server side. The address must be set before any call that derives the on-demand
    // base from it.
    OnDemandTest() {
        GameDefine::ResURL = server.url("/res/");
        engine::files::create_directories(cdn());
        server.serve_folder("/res_async/", cdn());
        // Game time stands still while a request is in flight (see run_until), so the time a
        // request finished at is the time it was sent at.
        eng().http().add_finished_observer([this](const engine::HttpRequest& request) {
            // Entries are added in the order requests finish, and every URL is kept, so a test
            // that counts gaps for one file filters them through sent_at.
            send_times.emplace_back(request.url(), eng().clock().game_time());
        });
    }

    // Stands beside the data folder, not inside it, so a file found under on_demand() got there by
    // a download or by the test's own write.
    std::string cdn() const { return dir.str() + "/cdn"; }

    // Puts the files on the server and lists them in "Version_async.txt".
    void publish(const std::map<std::string, std::string>& files, const std::string& line_end = "\n",
                 const std::map<std::string, std::string>& listed_md5 = {}) {
        std::string list = "version,1.0.3.1" + line_end;
        for (const auto& [path, bytes] : files) {
            engine::files::create_directories(engine::files::parent_of(cdn() + "/" + path));
            engine::files::write_atomic(cdn() + "/" + path, bytes);
            // An entry in listed_md5 overrides the true hash, which makes the server deliver bytes
            // that do not match its own list.
            auto md5 = listed_md5.count(path) ? listed_md5.at(path) : md5_of(bytes);
            list += path + "," + md5 + line_end;
        }
        // The list is replaced as a whole on each call. Files from an earlier call stay on the
        // server but are no longer listed unless they are passed again.
        engine::files::write_atomic(cdn() + "/Version_async.txt", list);
    }
    // Returns the bundle as bytes instead of writing it, because publish needs the content to
    // compute the MD5 it lists.
    static std::string text_bundle(const std::string& asset, const std::string& text) {
        engine::BundleWriter writer;
        writer.add_text(asset, std::vector<std::uint8_t>(text.begin(), text.end()));
        return bundle_bytes(writer);
    }
    // Each entry pairs a bundle name with its direct dependencies. The result is published under
    // the name "Android", where the loader looks for the manifest.
    static std::string manifest(std::vector<engine::BundleManifest::Entry> entries) {
        engine::BundleWriter writer;
        writer.add_manifest(engine::BundleManifest(std::move(entries)));
        return bundle_bytes(writer);
    }

    // Frames until `done`: game time stands still while a request is in flight and moves by
    // `dt` otherwise, so the retry waits are measured exactly.
    template <class Done>
    bool run_until(Done done, double dt = 0.25, int limit = 20000) {
        // The limit keeps a task that never ends from hanging the test run. With the default step,
        // 20000 idle frames cover 5000 s of game time, far more than the 126 s that one full
        // series of retries waits.
        for (int i = 0; i < limit; ++i) {
            if (done()) return true;
            bool busy = eng().http().in_flight() > 0;
            if (busy) eng().http().wait(0.01);
            // A zero step still runs a frame, so tasks can pick up a finished request while the
            // retry clock stays where it was.
            frames(1, busy ? 0.0 : dt);
        }
        // The loop tests before each step, so the state after the last frame needs this final
        // look.
        return done();
    }
    // Compares whole URLs, so the path must be given as the server sees it, with "/res_async/" in
    // front. Times come back in the order the requests finished.
    std::vector<double> sent_at(const std::string& path) const {
        std::vector<double> out;
        for (const auto& [url, time] : send_times)
            if (url == server.url(path)) out.push_back(time);
        return out;
    }
    // Calling result() throws the error a failed task ended with. Tests that expect an error
    // therefore use run_until and call result() inside EXPECT_THROW instead.
    template <class T>
    T finish(engine::Task<T>& task) {
        EXPECT_TRUE(run_until([&] { return task.done(); }));
        return task.result();
    }
    // The value-less form still calls result(), so that an error inside the task fails the test
    // instead of passing unnoticed.
    void finish(engine::Task<>& task) {
        EXPECT_TRUE(run_until([&] { return task.done(); }));
        task.result();
    }
    // Picks the lines of download, storage and dependency walk by their prefixes and keeps their
    // order, so one comparison checks the whole sequence of a load.
    std::vector<std::string> refresh_lines() {
        return lines_starting({"DLR：", "下载", "写入", "Load Res: ", "Load dependency: "});
    }

    testing_support::TestHttpServer server;
    std::vector<std::pair<std::string, double>> send_times;
};

// The requested name has capitals, while the bundle names in the manifest, the list and the
// requests are lower case. The expected log shows both forms: the load line keeps the caller's
// spelling, the download lines use the bundle name.
TEST_F(OnDemandTest, AFreshInstallFetchesTheManifestThenEachBundleAfterItsDependencies) {
    engine::BundleWriter main;
    main.add_object_template(engine::ObjectTemplate("Main", {{"name", "Main"}}));
    publish({{"Android", manifest({{"appres/ui/main.tpl", {"appres/ui/common.bytes"}}})},
             {"appres/ui/main.tpl", bundle_bytes(main)},
             {"appres/ui/common.bytes", text_bundle("common", "shared")}});

    auto task = AssetbundleLoader_Async::LoadRes<engine::ObjectTemplate>("AppRes/UI/Main.tpl");
    auto loaded = finish(task);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->name(), "Main");
    const std::string folder = on_demand();
    // The manifest must come first because it names the dependencies, and common.bytes is stored
    // before main.tpl is even requested. A change that fetched them side by side would break this
    // order.
    EXPECT_EQ(refresh_lines(), (std::vector<std::string>{
                                   "DLR：开始下载：Android",
                                   "DLR：本地存储：" + folder + "/Android成功",
                                   "下载成功：Android",
                                   "Load Res: AppRes/UI/Main.tpl",
                                   "Load dependency: appres/ui/common.bytes",
                                   "DLR：开始下载：appres/ui/common.bytes",
                                   "DLR：本地存储：" + folder + "/appres/ui/common.bytes成功",
                                   "下载成功：appres/ui/common.bytes",
                                   "DLR：开始下载：appres/ui/main.tpl",
                                   "DLR：本地存储：" + folder + "/appres/ui/main.tpl成功",
                                   "下载成功：appres/ui/main.tpl",
                               }));
    // Success lines carry Error severity as well, so severity alone does not tell a failed
    // download from a good one in this log.
    EXPECT_TRUE(log->contains(engine::Severity::Error, "下载成功：Android"));
    // The stored MD5 is what later calls compare with the list. It is kept under the bare path,
    // the manifest's under "Android".
    for (auto path : {"Android", "appres/ui/main.tpl", "appres/ui/common.bytes"})
        EXPECT_EQ(engine::Prefs::store().get(path), md5_of(engine::files::read_text(cdn() + "/" + path))) << path;

    // Everything is current now: no request, only the walk in the log.
    server.reset_counts();
    log->clear();
    auto again = AssetbundleLoader_Async::LoadRes<engine::ObjectTemplate>("AppRes/UI/Main.tpl");
    // Compares pointers: the second load hands out the same object and does not read the asset
    // anew.
    EXPECT_EQ(finish(again), loaded);
    EXPECT_EQ(server.total_requests(), 0);
    EXPECT_EQ(log->texts(),
              (std::vector<std::string>{"Load Res: AppRes/UI/Main.tpl", "Load dependency: appres/ui/common.bytes"}));
}

// A dependency is cut only if it is already on the path from the requested bundle to the current
// one. A bundle met again on another branch is walked again.
TEST_F(OnDemandTest, CyclesAreCutWhereTheyCloseAndLongChainsAreWalkedWithoutNesting) {
    publish({{"Android", manifest({{"a.x", {"b.x", "c.x"}}, {"b.x", {"a.x", "c.x"}}, {"c.x", {"b.x"}}})},
             {"a.x", text_bundle("a", "a")},
             {"b.x", text_bundle("b", "b")},
             {"c.x", text_bundle("c", "c")}});
    auto task = AssetbundleLoader_Async::LoadRes<engine::TextResource>("A.x");
    ASSERT_TRUE(finish(task));
    // From a.x the walk enters b.x, cuts its link to a.x, enters c.x and cuts its link to b.x.
    // Back at a.x, the second dependency c.x is entered anew; b.x is no longer on the path, so it
    // is walked too, and there both its links, to a.x and to c.x, close a cycle.
    EXPECT_EQ(lines_starting({"Load dependency: ", "Dependency cycle: "}),
              (std::vector<std::string>{"Load dependency: b.x", "Dependency cycle: b.x -> a.x", "Load dependency: c.x",
                                        "Dependency cycle: c.x -> b.x", "Load dependency: c.x", "Load dependency: b.x",
                                        "Dependency cycle: b.x -> a.x", "Dependency cycle: b.x -> c.x"}));
    EXPECT_TRUE(log->contains(engine::Severity::Error, "Dependency cycle: b.x -> a.x"));

    // A chain of unlisted bundles: nothing to fetch, nothing opens, every step is walked once.
    constexpr int kSteps = 20000;
    std::vector<engine::BundleManifest::Entry> chain;
    // Each bundle depends on the next and the last one on n0, which makes a single ring of 20000
    // names.
    for (int i = 0; i < kSteps; ++i)
        chain.push_back({"n" + std::to_string(i), {"n" + std::to_string((i + 1) % kSteps)}});
    publish({{"Android", manifest(std::move(chain))}});
    // Drops the manifest and the bundles of the first half. It also clears the download folder and
    // the server address, so both are set again before the next call.
    reset();
    DownloadConfig::downLoadPath = data();  // the on-demand folder stays in the test's own folder
    GameDefine::ResURL = server.url("/res/");
    engine::Prefs::use(engine::make_memory_preferences());
    log->clear();
    auto long_walk = AssetbundleLoader_Async::LoadAssetBundleDependcy("n0");
    // A walk that nested one call per dependency would be 20000 levels deep here. The null result
    // is expected because n0 has no file to open.
    EXPECT_EQ(finish(long_walk), nullptr);
    // n1 to n19999 are entered once each, which gives 19999 lines. n0 is the start and gets no
    // line of its own; the link back to it is the one cycle.
    EXPECT_EQ(lines_starting({"Load dependency: "}).size(), std::size_t(kSteps - 1));
    EXPECT_EQ(lines_starting({"Dependency cycle: "}),
              std::vector<std::string>{"Dependency cycle: n" + std::to_string(kSteps - 1) + " -> n0"});
}

TEST_F(OnDemandTest, SixFailedAttemptsWaitTwoToSixtyFourSecondsThenGiveUp) {
    struct Case {
        const char* what;
        bool server_fails;
    };
    for (const Case c : {Case{"the server fails", true}, Case{"the bytes differ from the list's MD5", false}}) {
        SCOPED_TRACE(c.what);
        // Forgets the list of the previous case, so the second case reads the list with the wrong
        // MD5.
        SystemTestAccess::Reset<VersionMgr_Async>();
        server.reset_counts();
        log->clear();
        // Both cases request the same URL, so times left from the first would be counted among the
        // attempts of the second.
        send_times.clear();
        // When the server is to fail, the listed MD5 is the true one and the status is the sole
        // cause. Otherwise the server answers normally and the listed hash belongs to other bytes.
        publish({{"x.bytes", "new bytes"}}, "\n",
                c.server_fails ? std::map<std::string, std::string>{}
                               : std::map<std::string, std::string>{{"x.bytes", md5_of("other")}});
        if (c.server_fails)
            server.script("/res_async/x.bytes",
                          std::vector<testing_support::HttpFault>(6, testing_support::HttpFault::status_code(500)));

        auto task = VersionMgr_Async::instance().MakeSureLocalLatest("x.bytes");
        finish(task);
        EXPECT_EQ(server.requests("/res_async/x.bytes"), 6);
        auto retries = lines_starting({"下载失败（x.bytes），重试第 "});
        ASSERT_EQ(retries.size(), 6u);
        for (int n = 1; n <= 6; ++n)
            EXPECT_EQ(retries[n - 1].rfind("下载失败（x.bytes），重试第 " + std::to_string(n) + " 次: ", 0), 0u)
                << retries[n - 1];
        // On a mismatch the retry line names the MD5 of the bytes that arrived, which tells a
        // stale server file from a damaged one.
        if (!c.server_fails) {
            EXPECT_NE(retries[0].find(md5_of("new bytes")), std::string::npos) << retries[0];
        }
        // The six attempts are 2, 4, ... 32 s apart; the last failure waits 64 s more.
        auto sent = sent_at("/res_async/x.bytes");
        ASSERT_EQ(sent.size(), 6u);
        for (int n = 1; n <= 5; ++n) {
            double gap = sent[n] - sent[n - 1];
            // Attempt n is followed by a wait of 2^n seconds. A wait ends on a frame, so it may
            // overrun by one step of 0.25 s: the third gap lies between 8 and 8.25 s, and the
            // small extra term absorbs rounding.
            EXPECT_GE(gap, std::pow(2.0, n));
            EXPECT_LE(gap, std::pow(2.0, n) + 0.25 + 1e-9);
        }
        EXPECT_GE(eng().clock().game_time() - sent[5], 64.0);
        EXPECT_TRUE(log->contains("下载失败（x.bytes），多次尝试后仍未成功"));
        EXPECT_FALSE(log->contains("下载成功：x.bytes"));
        // The path must leave the running list after a failure too. If it stayed, later calls for
        // the file would wait on a download that no longer runs.
        EXPECT_TRUE(VersionMgr_Async::instance().DownLoadingList.empty());
        EXPECT_FALSE(engine::Prefs::store().has("x.bytes"));
        EXPECT_FALSE(engine::files::exists(on_demand() + "/x.bytes"));
    }
}

// Both loads start before a frame has run, so neither finds the manifest or a bundle in place.
// Finishing the first also moves the second along, since the frames drive every task.
TEST_F(OnDemandTest, TwoConcurrentFirstLoadsShareEveryDownload) {
    publish({{"Android", manifest({{"appres/a.bytes", {"appres/b.bytes"}}})},
             {"appres/a.bytes", text_bundle("a", "A")},
             {"appres/b.bytes", text_bundle("b", "B")}});
    auto first = AssetbundleLoader_Async::LoadRes<engine::TextResource>("appres/a.bytes");
    auto second = AssetbundleLoader_Async::LoadRes<engine::TextResource>("appres/a.bytes");
    auto one = finish(first);
    auto two = finish(second);
    ASSERT_TRUE(one);
    // Sharing goes beyond the download: both callers get the same asset object.
    EXPECT_EQ(one, two);
    for (auto path : {"/res_async/Android", "/res_async/appres/a.bytes", "/res_async/appres/b.bytes"})
        EXPECT_EQ(server.requests(path), 1) << path;
    // The second load either joins the running download of the manifest or, when its own list
    // reading arrives after that download ended, finds the manifest current; never a second fetch.
    EXPECT_EQ(log->count("下载成功：Android"), 1u);
}

TEST_F(OnDemandTest, ASecondRequestWaitsForTheRunningDownloadAndEndsAFrameAfterIt) {
    publish({{"x.bytes", "payload"}});
    // With the list already in memory, the two calls below reach the download step at once, so
    // their overlap does not depend on when a list request returns.
    auto fetch = VersionMgr_Async::instance().GetAllCDNItems();
    finish(fetch);
    auto first = VersionMgr_Async::instance().MakeSureLocalLatest("x.bytes");
    auto second = VersionMgr_Async::instance().MakeSureLocalLatest("x.bytes");
    // Checked before any frame runs: a task starts inside the call, and the second one has already
    // found the first one's entry in the running list.
    EXPECT_TRUE(log->contains("DLR：正在下载：x.bytes"));
    run_until([&] { return first.done(); });
    EXPECT_TRUE(VersionMgr_Async::instance().DownLoadingList.empty());
    // The waiting call looks at the running list once per frame. It may therefore see the end of
    // the download one frame after the first task is done, but no later.
    frames(1);
    EXPECT_TRUE(second.done());
    EXPECT_EQ(server.requests("/res_async/x.bytes"), 1);
    EXPECT_EQ(engine::files::read_text(on_demand() + "/x.bytes"), "payload");

    // Current now: nothing is fetched and nothing logged.
    log->clear();
    server.reset_counts();
    auto third = VersionMgr_Async::instance().MakeSureLocalLatest("x.bytes");
    finish(third);
    EXPECT_EQ(server.total_requests(), 0);
    EXPECT_TRUE(log->texts().empty());
}

TEST_F(OnDemandTest, ANewVersionReplacesTheWholeFileAndAFailedStoreIsNeitherRecordedNorASuccess) {
    engine::files::create_directories(on_demand());
    // The old file is far longer than the new one. If the new bytes were written over the old
    // without replacing the file, 995 old characters would remain behind "short".
    engine::files::write_atomic(on_demand() + "/x.bytes", std::string(1000, 'o'));
    // A recorded MD5 that differs from the listed one marks the stored copy as out of date and
    // causes the download.
    engine::Prefs::store().set("x.bytes", md5_of("old"));
    engine::files::create_directories(on_demand() + "/y.bytes/blocked");  // a folder where the file goes
    publish({{"x.bytes", "short"}, {"y.bytes", "why"}});

    auto x = VersionMgr_Async::instance().MakeSureLocalLatest("x.bytes");
    finish(x);
    EXPECT_EQ(engine::files::read_text(on_demand() + "/x.bytes"), "short");
    EXPECT_EQ(engine::Prefs::store().get("x.bytes"), md5_of("short"));

    auto y = VersionMgr_Async::instance().MakeSureLocalLatest("y.bytes");
    finish(y);
    // The download of y.bytes itself succeeds; the write fails because a non-empty folder holds
    // its name. No MD5 may be recorded then, or later calls would take the file for current.
    EXPECT_EQ(lines_starting({"写入下载文件到磁盘时发生异常: "}).size(), 1u);
    EXPECT_TRUE(log->contains(engine::Severity::Error, "下载失败（y.bytes），本地存储失败"));
    EXPECT_FALSE(log->contains("下载成功：y.bytes"));
    EXPECT_FALSE(engine::Prefs::store().has("y.bytes"));
    // A storage failure is not retried: one request, unlike the six that a failed transfer or a
    // wrong MD5 costs.
    EXPECT_EQ(server.requests("/res_async/y.bytes"), 1);
}

// The MD5 of fine.bytes matches only if the carriage return at the end of its line is removed
// before the comparison.
TEST_F(OnDemandTest, ListPathsThatWouldLeaveTheFolderAreNotDownloadedAndCarriageReturnsAreDropped) {
    publish({{"ok/fine.bytes", "fine"}}, "\r\n");
    std::string list = engine::files::read_text(cdn() + "/Version_async.txt");
    // Covers parent steps, an absolute path, backslashes, single-dot and empty segments, drive
    // letters and control characters. "a/../../b.bytes" shows that a path which starts inside the
    // folder is judged by all its segments.
    const std::vector<std::string> refused = {"../evil.bytes", "/abs.bytes",      "a\\b.bytes",    "a/./b.bytes",
                                              "a//b.bytes",    "a/../../b.bytes", "C:/evil.bytes", "c:evil.bytes",
                                              "a\x01b.bytes",  "tab\there.bytes", "del\x7f.bytes"};
    // Every refused path has a well-formed MD5, so the path itself is the one reason to leave the
    // entry out.
    for (const auto& bad : refused) list += bad + "," + md5_of("x") + "\r\n";
    engine::files::write_atomic(cdn() + "/Version_async.txt", list);

    auto fine = VersionMgr_Async::instance().MakeSureLocalLatest("ok/fine.bytes");
    finish(fine);
    EXPECT_EQ(engine::Prefs::store().get("ok/fine.bytes"), md5_of("fine"));
    // The carriage return is dropped for file entries, while the version text keeps it. Code that
    // compares or shows resVersion after such a list meets the extra character.
    EXPECT_EQ(GameDefine::resVersion, "1.0.3.1\r");
    EXPECT_EQ(lines_starting({"On-demand list path refused: "}).size(), refused.size());
    for (const auto& bad : refused) {
        SCOPED_TRACE(bad);
        server.reset_counts();
        auto task = VersionMgr_Async::instance().MakeSureLocalLatest(bad);
        finish(task);
        // The start line is written before the path is looked up in the list, so it appears even
        // though no request follows.
        EXPECT_TRUE(log->contains("DLR：开始下载：" + bad));
        EXPECT_EQ(server.total_requests(), 0);
        EXPECT_FALSE(engine::Prefs::store().has(bad));
    }
    // The on-demand folder is data()/async, so "../evil.bytes" would have landed directly in
    // data().
    EXPECT_FALSE(engine::files::exists(data() + "/evil.bytes"));
}

// A list request gets one attempt per call, without the retry series that files have. The failed
// call ends normally, without an error for its caller, and leaves the list marked as not fetched.
TEST_F(OnDemandTest, AListThatCannotBeFetchedRefreshesNothingAndIsAskedForAgainNextTime) {
    publish({{"x.bytes", "payload"}});
    server.script("/res_async/Version_async.txt", {testing_support::HttpFault::status_code(500)});
    auto failed = VersionMgr_Async::instance().MakeSureLocalLatest("x.bytes");
    finish(failed);
    EXPECT_EQ(server.requests("/res_async/Version_async.txt"), 1);
    EXPECT_EQ(server.requests("/res_async/x.bytes"), 0);
    EXPECT_FALSE(engine::Prefs::store().has("x.bytes"));
    EXPECT_FALSE(engine::files::exists(on_demand() + "/x.bytes"));
    EXPECT_TRUE(VersionMgr_Async::instance().DownLoadingList.empty());

    // The single scripted fault was used up by the first call, so this list request reaches the
    // real file.
    auto again = VersionMgr_Async::instance().MakeSureLocalLatest("x.bytes");
    finish(again);
    EXPECT_EQ(server.requests("/res_async/Version_async.txt"), 2);
    EXPECT_EQ(engine::Prefs::store().get("x.bytes"), md5_of("payload"));
}

// The list is kept in memory, bounded in size (64 MiB) and in time (the deployment's list
// time-out): past either it is a failed attempt like a list that cannot be fetched, with the
// reason in the log, and it is asked for again next time.
TEST_F(OnDemandTest, AListOverItsCapOrPastItsTimeOutIsAFailedAttemptAskedForAgainNextTime) {
    // The short time-out only where it is the fault: a 64 MiB body or a loaded machine must not
    // meet it by chance.
    const auto list_timeout = [](double seconds) {
        // Configures a fresh settings object each time, so every setting other than the time-out
        // goes back to its default.
        DeploymentSettings settings;
        settings.list_timeout_seconds = seconds;
        GameDefine::configure(settings);
    };
    struct Case {
        const char* what;
        const char* file;
        std::function<testing_support::HttpFault(const std::string& list)> fault;
        const char* reason;
        double timeout;
    };
    // Each case has a file of its own, because a case ends with its file stored and recorded, and
    // the next one asserts that its file is neither.
    const std::vector<Case> cases = {
        // One byte over: a list the client would take but for the cap.
        {"over the cap", "x.bytes",
         [](std::string list) {
             // 64 << 20 is 67108864 bytes, and one more crosses the cap. The padding is newlines
             // after the intact list, so size is the only thing that sets this body apart.
             list.resize((std::size_t{64} << 20) + 1, '\n');
             return testing_support::HttpFault::altered(std::move(list));
         },
         "over the limit of 67108864 bytes", 120},
        {"held past the time-out", "y.bytes", [](const std::string&) { return testing_support::HttpFault::delayed(3); },
         "timed out", 0.3},
    };
    const std::string list_path = "/res_async/Version_async.txt";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SystemTestAccess::Reset<VersionMgr_Async>();
        publish({{c.file, "payload"}});
        // The request count runs on across the cases, so it is compared with its value at the
        // start of the case. The log position below serves the same purpose.
        const int lists_before = server.requests(list_path);
        server.script(list_path, {c.fault(engine::files::read_text(cdn() + "/Version_async.txt"))});
        const std::size_t lines_before = log->texts().size();

        list_timeout(c.timeout);
        auto failed = VersionMgr_Async::instance().MakeSureLocalLatest(c.file);
        finish(failed);
        EXPECT_EQ(server.requests(list_path), lists_before + 1);
        EXPECT_EQ(server.requests(std::string("/res_async/") + c.file), 0);
        EXPECT_FALSE(engine::Prefs::store().has(c.file));
        EXPECT_FALSE(engine::files::exists(on_demand() + "/" + c.file));
        const auto texts = log->texts();
        EXPECT_TRUE(std::any_of(texts.begin() + static_cast<std::ptrdiff_t>(lines_before), texts.end(),
                                [&](const std::string& line) { return line.find(c.reason) != std::string::npos; }))
            << "no line with \"" << c.reason << "\"";

        // Restores the long time-out before the second call, which must succeed on the ordinary
        // list.
        list_timeout(120);
        auto again = VersionMgr_Async::instance().MakeSureLocalLatest(c.file);
        finish(again);
        EXPECT_EQ(server.requests(list_path), lists_before + 2);
        EXPECT_EQ(engine::Prefs::store().get(c.file), md5_of("payload"));
    }
}

TEST_F(OnDemandTest, WithoutAResourceAddressTheOnDemandBaseFailsTheAwaitingCaller) {
    publish({{"Android", manifest({})}, {"x.bytes", "payload"}});
    SystemTestAccess::Reset<GameDefine>();  // ResURL empty: no on-demand base can be derived
    auto refresh = VersionMgr_Async::instance().MakeSureLocalLatest("x.bytes");
    // Waits without finish(), whose call to result() would throw here. The error reaches the
    // awaiting caller; it is not turned into a log line and a normal end.
    ASSERT_TRUE(run_until([&] { return refresh.done(); }));
    EXPECT_THROW(refresh.result(), engine::ArgumentOutOfRangeError);
    // The load needs the manifest first, so it meets the same error while refreshing "Android",
    // before x.bytes comes up.
    auto load = AssetbundleLoader_Async::LoadRes<engine::TextResource>("x.bytes");
    ASSERT_TRUE(run_until([&] { return load.done(); }));
    EXPECT_THROW(load.result(), engine::ArgumentOutOfRangeError);
    EXPECT_EQ(server.total_requests(), 0);
    EXPECT_TRUE(VersionMgr_Async::instance().DownLoadingList.empty());

    // Nothing was cached: once the address is known the same calls succeed.
    GameDefine::ResURL = server.url("/res/");
    // The failed calls must leave neither a list marked as fetched nor a running entry behind,
    // otherwise this call would do nothing or wait.
    auto later = VersionMgr_Async::instance().MakeSureLocalLatest("x.bytes");
    finish(later);
    EXPECT_EQ(engine::Prefs::store().get("x.bytes"), md5_of("payload"));
}

// Without a manifest the dependencies of a template are unknown, so the run ends with an error at
// the first name instead of fetching templates whose dependencies might be absent.
TEST_F(OnDemandTest, APreDownloadWithoutALoadableManifestFailsAtItsFirstNameAndSkipsTheRest) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"the manifest cannot be fetched",
         [&] {
             server.script("/res_async/Android",
                           std::vector<testing_support::HttpFault>(6, testing_support::HttpFault::status_code(404)));
         }},
        {"the manifest bundle holds no manifest",
         [&] {
             publish({{"Android", text_bundle("x", "no manifest")}});
         }},
        {"no on-demand base", [&] { SystemTestAccess::Reset<GameDefine>(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SystemTestAccess::Reset<AssetbundleLoader_Async>();
        SystemTestAccess::Reset<VersionMgr_Async>();
        GameDefine::ResURL = server.url("/res/");
        // Empty preferences and the removal of the stored manifest force a new fetch. A copy left
        // by an earlier case could still be opened when its refresh fails and would hide the
        // fault.
        engine::Prefs::use(engine::make_memory_preferences());
        engine::files::remove(on_demand() + "/Android");
        log->clear();
        publish({{"Android", manifest({{"ui/a.tpl", {}}})}});
        // Runs after the normal publish and the address set-up, because the cases undo one of
        // them: one publishes a different "Android", another clears the address.
        c.arrange();
        engine::Bundles::set_key(GameDefine::key());
        auto task = AssetbundleLoader_Async::PreDownloadTemplateRes({"UI/A", "UI/B"});
        ASSERT_TRUE(run_until([&] { return task.done(); }));
        EXPECT_ANY_THROW(task.result());
        // "UI/A" becomes the bundle name ui/a.tpl, and its announcement comes before the manifest
        // is needed. The absence of a line for ui/b.tpl shows that the second name was not
        // reached.
        EXPECT_EQ(lines_starting({"DLR：预加载："}), std::vector<std::string>{"DLR：预加载：ui/a.tpl"});
        EXPECT_EQ(server.requests("/res_async/ui/a.tpl") + server.requests("/res_async/ui/b.tpl"), 0);
    }
}

// Entries are taken over line by line, so a.bytes is already known when "broken", which has no
// comma, raises the error. The list has no version line either, and the entry still works.
TEST_F(OnDemandTest, AListLineWithoutMD5FailsTheAwaitingCallerAndKeepsEarlierEntries) {
    engine::files::write_atomic(cdn() + "/a.bytes", std::string("a"));
    engine::files::write_atomic(cdn() + "/Version_async.txt", "a.bytes," + md5_of("a") + "\nbroken\n");
    auto task = VersionMgr_Async::instance().MakeSureLocalLatest("a.bytes");
    run_until([&] { return task.done(); });
    EXPECT_THROW(task.result(), engine::IndexOutOfRangeError);
    // Succeeds without a second error because the list is not read again; the entry kept from the
    // first reading is enough.
    auto again = VersionMgr_Async::instance().MakeSureLocalLatest("a.bytes");  // the list counts as fetched
    finish(again);
    EXPECT_EQ(engine::Prefs::store().get("a.bytes"), md5_of("a"));
}

TEST_F(OnDemandTest, PreDownloadRefreshesDependenciesThenEachTemplateAndOpensNothing) {
    engine::BundleWriter main, shop;
    main.add_object_template(engine::ObjectTemplate("Main", {{"name", "Main"}}));
    shop.add_object_template(engine::ObjectTemplate("Shop", {{"name", "Shop"}}));
    publish(
        {{"Android",
          manifest({{"ui/main.tpl", {"ui/a.bytes"}}, {"ui/a.bytes", {"ui/b.bytes"}}, {"ui/shop.tpl", {"ui/b.bytes"}}})},
         {"ui/main.tpl", bundle_bytes(main)},
         {"ui/shop.tpl", bundle_bytes(shop)},
         {"ui/a.bytes", text_bundle("a", "a")},
         {"ui/b.bytes", text_bundle("b", "b")}});
    engine::Bundles::set_key(GameDefine::key());  // set by start-up's first load in the real run
    std::vector<std::string> names = {"UI/Main", "UI/Shop"};
    auto task = AssetbundleLoader_Async::PreDownloadTemplateRes(names);
    // Changes the caller's vector while the task is running. The task must work on its own copy of
    // the names, or it would announce a third template.
    names.push_back("changed by the caller");
    finish(task);
    // main.tpl needs a.bytes, which needs b.bytes, so the downloads run b, a, main. shop.tpl also
    // needs b.bytes, which is current by then, and so costs a single request.
    EXPECT_EQ(
        lines_starting({"DLR：开始下载：", "DLR：预加载："}),
        (std::vector<std::string>{"DLR：预加载：ui/main.tpl", "DLR：开始下载：Android", "DLR：开始下载：ui/b.bytes",
                                  "DLR：开始下载：ui/a.bytes", "DLR：开始下载：ui/main.tpl", "DLR：预加载：ui/shop.tpl",
                                  "DLR：开始下载：ui/shop.tpl"}));
    EXPECT_FALSE(log->contains("Load Res: ui/main.tpl"));

    server.reset_counts();
    // Opening the template afterwards must work from the stored files alone; that is what the
    // earlier download is for.
    auto open = SimpleLoader::InstantiateSceneObject_Async("UI/Main", nullptr);
    auto* made = finish(open);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->name(), "Main");
    EXPECT_EQ(server.total_requests(), 0);
}

TEST_F(OnDemandTest, ABundleThatDoesNotOpenYieldsNothingWithTheErrorLinesAndAnOlderCopyStillOpens) {
    publish({{"Android", manifest({})}, {"appres/kept.bytes", text_bundle("kept", "new")}});
    // The name is not in the list, so nothing is requested. The load goes on to open a file that
    // does not exist and ends with null and two error lines instead of an exception.
    auto missing = SimpleLoader::Load_Async<engine::TextResource>("appres/none.bytes");
    EXPECT_EQ(finish(missing), nullptr);
    EXPECT_TRUE(
        log->contains(engine::Severity::Error, "从路径加载 Bundle 失败: " + on_demand() + "/appres/none.bytes"));
    EXPECT_TRUE(log->contains(engine::Severity::Error, "加载失败 TextResource 路径: appres/none.bytes.文件不存在"));

    // An older stored copy stays and opens when every attempt to refresh it fails.
    engine::files::create_directories(on_demand() + "/appres");
    engine::files::write_atomic(on_demand() + "/appres/kept.bytes", text_bundle("kept", "old"));
    // The recorded MD5 must differ from the listed one, or the copy would count as current and no
    // refresh would be tried.
    engine::Prefs::store().set("appres/kept.bytes", md5_of("stale"));
    server.script("/res_async/appres/kept.bytes",
                  std::vector<testing_support::HttpFault>(6, testing_support::HttpFault::status_code(503)));
    auto kept = SimpleLoader::Load_Async<engine::TextResource>("appres/kept.bytes");
    auto asset = finish(kept);
    ASSERT_TRUE(asset);
    // The text "old" proves that the stored copy was opened: a failed refresh leaves the file in
    // place and does not stop the load.
    EXPECT_EQ(asset->text(), "old");
    EXPECT_EQ(server.requests("/res_async/appres/kept.bytes"), 6);
}

TEST_F(OnDemandTest, ABundleThatCanNeverBeFetchedCostsOneSeriesOfAttemptsAlsoForALoadThatWaitsOnIt) {
    // Both outcomes of a load that waits on another load's download of the same bundle.
    struct Case {
        const char* what;
        bool fetchable;
    };
    for (const Case c : {Case{"the download succeeds", true}, Case{"every attempt fails", false}}) {
        SCOPED_TRACE(c.what);
        SystemTestAccess::Reset<AssetbundleLoader_Async>();
        SystemTestAccess::Reset<VersionMgr_Async>();
        engine::Prefs::use(engine::make_memory_preferences());
        engine::files::remove(on_demand() + "/appres/x.bytes");
        server.reset_counts();
        log->clear();
        publish({{"Android", manifest({})}, {"appres/x.bytes", text_bundle("x", "X")}});
        // Twelve faults cover two full series of six. If the waiting load began a series of its
        // own, those requests would fail as well and show up in the count below.
        if (!c.fetchable)
            server.script("/res_async/appres/x.bytes",
                          std::vector<testing_support::HttpFault>(12, testing_support::HttpFault::status_code(500)));

        auto first = AssetbundleLoader_Async::LoadRes<engine::TextResource>("appres/x.bytes");
        auto second = AssetbundleLoader_Async::LoadRes<engine::TextResource>("appres/x.bytes");
        // Waits for both tasks before reading either result, so the request count covers
        // everything the two loads caused.
        ASSERT_TRUE(run_until([&] { return first.done() && second.done(); }));
        EXPECT_EQ(server.requests("/res_async/appres/x.bytes"), c.fetchable ? 1 : 6);
        if (c.fetchable) {
            ASSERT_TRUE(first.result());
            EXPECT_EQ(first.result(), second.result());
            continue;
        }
        EXPECT_EQ(first.result(), nullptr);
        EXPECT_EQ(second.result(), nullptr);
        EXPECT_EQ(log->count("下载失败（appres/x.bytes），多次尝试后仍未成功"), 1u);
        // The second load shares the first one's result, so even the attempt to open the absent
        // file is made once.
        EXPECT_EQ(log->count("从路径加载 Bundle 失败: " + on_demand() + "/appres/x.bytes"), 1u);
        // Six attempts 2 to 64 s apart, and no second series after them.
        EXPECT_LT(eng().clock().game_time(), 2.0 * 126.0);
    }
}

TEST_F(OnDemandTest, ACycleInTheManifestEndsTheWalkAndIsWrittenToTheEngineLogAlsoWithTheGameLogOff) {
    publish({{"Android", manifest({{"a.x", {"b.x"}}, {"b.x", {"a.x"}}})},
             {"a.x", text_bundle("a", "a")},
             {"b.x", text_bundle("b", "b")}});
    // The loader is not reset between the two rounds. The second round walks the dependencies
    // again, with the cycle found again, although both bundles are already loaded.
    for (bool game_log : {true, false}) {
        SCOPED_TRACE(game_log ? "game log on" : "game log off");
        Debug::EnableLog = game_log;
        log->clear();
        auto task = AssetbundleLoader_Async::LoadRes<engine::TextResource>("a.x");
        ASSERT_TRUE(finish(task));
        EXPECT_EQ(log->count("Dependency cycle: b.x -> a.x"), game_log ? 1u : 0u);
        // The prefix matches the game log's line and the engine log's warning: two lines with the
        // game log on, the warning alone with it off.
        EXPECT_EQ(lines_starting({"Dependency cycle"}).size(), game_log ? 2u : 1u);
        EXPECT_TRUE(log->contains(engine::Severity::Warning, "Dependency cycle in the on-demand manifest: b.x -> a.x"));
    }
    EXPECT_EQ(server.requests("/res_async/a.x"), 1);
    EXPECT_EQ(server.requests("/res_async/b.x"), 1);
}

TEST_F(OnDemandTest, ACachedBundleThatWasUnloadedYieldsNothingWithoutHarm) {
    publish({{"Android", manifest({})}, {"appres/x.bytes", text_bundle("x", "x")}});
    auto first = AssetbundleLoader_Async::LoadAssetBundleDependcy("appres/x.bytes");
    auto bundle = finish(first);
    ASSERT_TRUE(bundle);
    // Unloads the bundle behind the loader's back, while the loader still holds it in its cache.
    bundle->unload(false);
    auto again = AssetbundleLoader_Async::LoadRes<engine::TextResource>("appres/x.bytes");
    // The cached entry is used as it is and not loaded afresh, so the load yields null where it
    // might have touched a closed bundle.
    EXPECT_EQ(finish(again), nullptr);
}

TEST_F(OnDemandTest, AnAsyncInstanceGetsNoParentThatWasDestroyedMeanwhile) {
    engine::BundleWriter main;
    main.add_object_template(engine::ObjectTemplate("Main", {{"name", "Main"}}));
    publish({{"Android", manifest({})}, {"ui/main.tpl", bundle_bytes(main)}});
    auto* parent = scene().create_object("Parent");
    auto task = SimpleLoader::InstantiateSceneObject_Async("UI/Main", parent);
    // The parent goes away after the call was made and before any frame has run, so the task must
    // notice this when it is ready to create the object.
    scene().destroy(parent);
    // The caller gets null instead of an object placed at the top of the scene without its parent.
    EXPECT_EQ(finish(task), nullptr);

    auto* other = scene().create_object("Other");
    auto kept = SimpleLoader::InstantiateSceneObject_Async("UI/Main", other);
    auto* made = finish(kept);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->parent(), other);
}

// ---- with list signing on

class SignedOnDemandTest : public OnDemandTest {
protected:
    // A configured public key turns the signature check on. The key member is initialised before
    // this body runs, so it can be used here although it is declared further down.
    SignedOnDemandTest() {
        DeploymentSettings settings;
        settings.list_signing_public_keys = {key.public_hex()};
        GameDefine::configure(settings);
    }
    // Serves the files and a list signed as `list_name`; `signed_files` stand in the metadata.
    void publish_signed(const std::string& version, const std::vector<update_tests::TestFile>& files,
                        const std::vector<update_tests::TestFile>& signed_files, std::int64_t expires_in = 3600,
                        const std::string& list_name = "Version_async.txt") {
        for (const auto& file : files) {
            engine::files::create_directories(engine::files::parent_of(cdn() + "/" + file.path));
            engine::files::write_atomic(cdn() + "/" + file.path, file.content);
        }
        // The list is built from `files`, the metadata from `signed_files`. Passing different
        // contents for one path makes the two disagree about that file.
        const std::string list = update_tests::server_list(version, files);
        engine::files::write_atomic(cdn() + "/Version_async.txt", list);
        // The metadata is valid from 60 s ago until `expires_in` seconds from now; a negative
        // value gives metadata that is already past its end. `list_name` goes into the metadata
        // only, while the file is served under the on-demand name in any case.
        engine::files::write_atomic(
            cdn() + "/Version_async.txt.sig",
            update_tests::signed_file(
                update_tests::metadata_of(list_name, version, signed_files, list, now() - 60, now() + expires_in),
                key));
    }
    // Uses the clock of the fetch itself, so the validity times are set against the same time that
    // later judges them.
    static std::int64_t now() { return SignedListFetch::now(); }
    // The version of the last accepted list, read straight from the preferences; empty when no
    // list has been accepted.
    std::optional<std::string> accepted() {
        return engine::Prefs::store().get(AcceptedListVersions::key_of("Version_async.txt"));
    }

    // The same key signs the published metadata and supplies the configured public half, so
    // signatures hold in these tests and refusals come from other causes.
    const update_tests::TestSigningKey key{31};
};

TEST_F(SignedOnDemandTest, AFileIsStoredOnlyWhenItIsTheSignedOneAndANewListReplacesTheOldEntries) {
    // "b" is listed with the MD5 of the served bytes, but the metadata signs other bytes of the
    // same size: what an MD5 collision would give.
    const std::vector<update_tests::TestFile> served = {{"appres/a.bytes", "alpha"}, {"appres/b.bytes", "bravo"}};
    // "bravo" and "BRAVO" are both five bytes, so size and listed MD5 agree with the served file
    // and the SHA-256 is the one check left to refuse it.
    publish_signed("1.0.3.1", served, {served[0], {"appres/b.bytes", "BRAVO"}});
    auto good = VersionMgr_Async::instance().MakeSureLocalLatest("appres/a.bytes");
    finish(good);
    EXPECT_EQ(engine::files::read_text(on_demand() + "/appres/a.bytes"), "alpha");
    EXPECT_EQ(engine::Prefs::store().get("appres/a.bytes"), md5_of("alpha"));
    EXPECT_EQ(accepted(), "1.0.3.1");

    auto bad = VersionMgr_Async::instance().MakeSureLocalLatest("appres/b.bytes");
    finish(bad);
    // A signature mismatch is treated like a wrong MD5: the file is asked for again until the
    // attempts run out, and nothing is stored or recorded.
    EXPECT_EQ(server.requests("/res_async/appres/b.bytes"), VersionMgr_Async::kMaxAttempts);
    EXPECT_FALSE(engine::files::exists(on_demand() + "/appres/b.bytes"));
    EXPECT_FALSE(engine::Prefs::store().has("appres/b.bytes"));
    EXPECT_TRUE(log->contains(engine::Severity::Error,
                              "下载失败（appres/b.bytes），重试第 1 次: the file's SHA-256 is not the signed one"));
    EXPECT_TRUE(
        log->contains(engine::Severity::Warning,
                      "On-demand: download of appres/b.bytes refused: the file's SHA-256 is not the signed one"));

    // A newer list without "b": its entry is gone with the list it came from.
    engine::files::remove(cdn() + "/appres/b.bytes");
    publish_signed("1.0.3.2", {served[0]}, {served[0]});
    // Called directly, this fetches the list again although one is already in memory;
    // MakeSureLocalLatest would have gone on with the old one.
    auto refresh = VersionMgr_Async::instance().GetAllCDNItems();
    finish(refresh);
    EXPECT_EQ(accepted(), "1.0.3.2");
    server.reset_counts();
    // Had the new list been merged into the old entries, b.bytes would still be known and would be
    // requested.
    auto gone = VersionMgr_Async::instance().MakeSureLocalLatest("appres/b.bytes");
    finish(gone);
    EXPECT_EQ(server.requests("/res_async/appres/b.bytes"), 0);
}

TEST_F(SignedOnDemandTest, ARefusedListRefreshesNothingLikeOneThatCannotBeFetched) {
    const std::vector<update_tests::TestFile> files = {{"appres/a.bytes", "alpha"}};
    struct Case {
        const char* what;
        std::function<void()> serve;
        const char* verdict;
    };
    const Case cases[] = {
        {"no metadata",
         [&] {
             publish_signed("1.0.3.2", files, files);
             engine::files::remove(cdn() + "/Version_async.txt.sig");
         },
         "no metadata"},
        {"the start-up list's metadata", [&] { publish_signed("1.0.3.2", files, files, 3600, "Version.txt"); },
         "metadata of another list"},
        {"expired", [&] { publish_signed("1.0.3.2", files, files, -1); }, "expired"},
        {"older than the version accepted before",
         [&] {
             AcceptedListVersions(engine::Prefs::store()).accept("Version_async.txt", "1.0.3.3");
             publish_signed("1.0.3.2", files, files);
         },
         "rollback"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.serve();
        server.reset_counts();
        log->clear();
        // No reset is needed between the cases, because a refused list does not count as fetched
        // and the next call asks for it again.
        auto task = VersionMgr_Async::instance().MakeSureLocalLatest("appres/a.bytes");
        finish(task);
        // The metadata is requested once in each case, also where the server has none, and a
        // refusal is not retried within the call.
        EXPECT_EQ(server.requests("/res_async/Version_async.txt.sig"), 1);
        EXPECT_EQ(server.requests("/res_async/appres/a.bytes"), 0);
        EXPECT_FALSE(engine::files::exists(on_demand() + "/appres/a.bytes"));
        const std::string reason_start = std::string("On-demand list refused (") + c.verdict + "): ";
        EXPECT_EQ(lines_starting({reason_start}).size(), 1u) << ::testing::PrintToString(log->texts());
        // The refusal is logged twice with the same verdict, under a different opening each time.
        EXPECT_EQ(
            lines_starting({std::string("On-demand: resource list Version_async.txt refused (") + c.verdict + "): "})
                .size(),
            1u);
    }
}

}  // namespace
}  // namespace assets_test
