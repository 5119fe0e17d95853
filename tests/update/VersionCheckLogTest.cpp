// The version check's log, line by line: every line's text, its place and its severity, per
// scenario, from StartCheckVersion to the answer (and the size line of the download that
// follows). The game server and the resource server are one test server on 127.0.0.1; the
// packaged list and the local record are files.
#include <gtest/gtest.h>

#include "engine/fs/Files.h"
#include "support/TestHttpServer.h"
#include "tests/update/UpdateFixture.h"

namespace update_tests {
namespace {

using engine::Severity;

constexpr Severity I = Severity::Info;
constexpr Severity E = Severity::Error;

// One expected line: its severity and its text; a text ending in "*" matches every line that
// starts with the rest.
struct Line {
    Severity severity;
    std::string text;
};

std::string show(Severity severity) { return std::string(engine::severity_name(severity)); }

bool matches(const Line& expected, const engine::CaptureSink::Line& got) {
    if (expected.severity != got.severity) return false;
    if (!expected.text.empty() && expected.text.back() == '*')
        return got.text.rfind(expected.text.substr(0, expected.text.size() - 1), 0) == 0;
    return got.text == expected.text;
}

const std::string kMd5A = "0cc175b9c0f1b6a831c399e269772661";  // "a"
const std::string kMd5B = "92eb5ffee6ae2fec3ad71c777531578f";  // "b"

class VersionCheckLog : public UpdateFlow {
protected:
    VersionCheckLog() {
        dev_base = server.base_url();
        write(path("packaged") + "/VersionFile/Version.txt", "version,1.0.3.1\nAndroid," + kMd5A + "\n");
    }
    std::string list_url() const { return server.url("/res/Version.txt"); }
    std::string answer(const std::string& base) const {
        return R"({"code":0,"ecp":0,"data":{"status":"1","url":")" + base + R"("}})";
    }
    std::string packaged_address() const {
        std::string address = "file://" + fs::absolute(path("packaged")).lexically_normal().string();
        return address + "/VersionFile/Version.txt";
    }

    // Runs a check (and, with an update, the download's first step) and compares the whole log.
    void expect_script(const std::vector<Line>& script, std::optional<bool> answer_expected) {
        connect_client();
        log->clear();
        mgr = VersionMgr::Create();
        std::optional<bool> result;
        mgr->StartCheckVersion([&result](bool has_update) { result = has_update; });
        // Without an answer, the check is followed until the script's lines came, then a short
        // while longer shows that no answer and no other line comes.
        run_until([&] { return result.has_value() || (!answer_expected && log->lines().size() >= script.size()); });
        if (!answer_expected) run_until([&] { return result.has_value(); }, 0.5);
        EXPECT_EQ(result, answer_expected);
        if (result == std::optional<bool>(true)) {
            GameDefine::totalSize = 0;
            mgr->DownLoadFiles([](float) {}, [] {});
            // Only the size line is pinned of the download: what follows is the download's own.
            auto lines = log->lines();
            std::erase_if(lines,
                          [](const auto& line) { return line.text.rfind("Begin download update files ", 0) == 0; });
            compare(script, lines);
            return;
        }
        frames(3);
        compare(script, log->lines());
    }

    static void compare(const std::vector<Line>& script, const std::vector<engine::CaptureSink::Line>& lines) {
        std::string report;
        const std::size_t count = std::max(script.size(), lines.size());
        bool same = script.size() == lines.size();
        for (std::size_t i = 0; i < count; ++i) {
            const bool ok = i < script.size() && i < lines.size() && matches(script[i], lines[i]);
            same = same && ok;
            report += (ok ? "   " : "!! ") + std::to_string(i + 1) + " expected " +
                      (i < script.size() ? show(script[i].severity) + " " + script[i].text : "<nothing>") +
                      "\n     got      " +
                      (i < lines.size() ? show(lines[i].severity) + " " + lines[i].text : "<nothing>") + "\n";
        }
        EXPECT_TRUE(same) << report;
    }

    testing_support::TestHttpServer server;
};

TEST_F(VersionCheckLog, AnUpdateFoundOnAFreshInstall) {
    const std::string list = "version,1.0.3.2\nAndroid," + kMd5B + ",1\nappres/new.bytes," + kMd5A + ",1048576\n";
    server.route("/tv3update", answer(server.url("/res/")));
    server.route("/res/Version.txt", list);
    const std::string base = server.url("/res/");
    expect_script(
        {
            {I, "RequestParameter: *"},
            {I, server.url("/tv3update?*")},
            {I, "++++" + server.url("/tv3update?*")},
            {I, "*CheckResVersion***11222"},
            {I, answer(base)},
            {I, "ResCallBack: " + answer(base)},
            {I, "ResURL: " + base},
            {I, list_url()},
            {I, list},
            {E, "读取所有热更文件内容："},
            {E, list},
            {I, "packageResPath: " + packaged_address()},
            {I, "ReadFileFromAndroid"},
            {I, "VersionCompare version1:1.0.3.2 version2:1.0.3.1"},
            {I, "Android"},
            {I, "res:|" + kMd5B + "| pack:|" + kMd5A + "|"},
            {I, "NeedUpdate:Android"},
            {I, "NeedUpdate:appres/new.bytes"},
            {I, "listNeedUpdate Count:2"},
            {I, "需要下载的资源的总大小: 1.00 MB"},
        },
        true);
}

TEST_F(VersionCheckLog, NothingNewOnTheServer) {
    const std::string list = "version,1.0.3.1\nAndroid," + kMd5A + ",1\n";
    server.route("/tv3update", answer(server.url("/res/")));
    server.route("/res/Version.txt", list);
    const std::string base = server.url("/res/");
    expect_script(
        {
            {I, "RequestParameter: *"},
            {I, server.url("/tv3update?*")},
            {I, "++++" + server.url("/tv3update?*")},
            {I, "*CheckResVersion***11222"},
            {I, answer(base)},
            {I, "ResCallBack: " + answer(base)},
            {I, "ResURL: " + base},
            {I, list_url()},
            {I, list},
            {E, "读取所有热更文件内容："},
            {E, list},
            {I, "packageResPath: " + packaged_address()},
            {I, "ReadFileFromAndroid"},
            {I, "VersionCompare version1:1.0.3.1 version2:1.0.3.1"},
        },
        false);
}

TEST_F(VersionCheckLog, AFailedVersionCheckIsAskedAgainWithAFreshAddress) {
    const std::string list = "version,1.0.3.1\n";
    server.route("/tv3update", answer(server.url("/res/")));
    server.script("/tv3update", {testing_support::HttpFault::status_code(503)});
    server.route("/res/Version.txt", list);
    const std::string base = server.url("/res/");
    expect_script(
        {
            {I, "RequestParameter: *"},
            {I, server.url("/tv3update?*")},
            {I, "++++" + server.url("/tv3update?*")},
            {I, "*CheckResVersion***11222"},
            {E, "Connect Error:HTTP/1.1 503 Service Unavailable"},
            {I, "RequestParameter: *"},
            {I, server.url("/tv3update?*")},
            {I, "++++" + server.url("/tv3update?*")},
            {I, answer(base)},
            {I, "ResCallBack: " + answer(base)},
            {I, "ResURL: " + base},
            {I, list_url()},
            {I, list},
            {E, "读取所有热更文件内容："},
            {E, list},
            {I, "packageResPath: " + packaged_address()},
            {I, "ReadFileFromAndroid"},
            {I, "VersionCompare version1:1.0.3.1 version2:1.0.3.1"},
        },
        false);
}

TEST_F(VersionCheckLog, AnAnswerWithoutDataIsReadFromItsTopLevel) {
    const std::string top = R"({"code":0,"url":")" + server.url("/res/") + R"("})";
    server.route("/tv3update", top);
    server.route("/res/Version.txt", "version,1.0.3.1\n");
    expect_script(
        {
            {I, "RequestParameter: *"},
            {I, server.url("/tv3update?*")},
            {I, "++++" + server.url("/tv3update?*")},
            {I, "*CheckResVersion***11222"},
            {E, "解析错误:engine::KeyNotFoundError: the answer has no member \"data\""},
            {I, top},
            {I, "ResCallBack: " + top},
            {I, "ResURL: " + server.url("/res/")},
            {I, list_url()},
            {I, "version,1.0.3.1\n"},
            {E, "读取所有热更文件内容："},
            {E, "version,1.0.3.1\n"},
            {I, "packageResPath: " + packaged_address()},
            {I, "ReadFileFromAndroid"},
            {I, "VersionCompare version1:1.0.3.1 version2:1.0.3.1"},
        },
        false);
}

TEST_F(VersionCheckLog, AMissingPackagedListEndsTheCheck) {
    fs::remove(path("packaged") + "/VersionFile/Version.txt");
    server.route("/tv3update", answer(server.url("/res/")));
    server.route("/res/Version.txt", "version,1.0.3.1\n");
    const std::string base = server.url("/res/");
    expect_script(
        {
            {I, "RequestParameter: *"},
            {I, server.url("/tv3update?*")},
            {I, "++++" + server.url("/tv3update?*")},
            {I, "*CheckResVersion***11222"},
            {I, answer(base)},
            {I, "ResCallBack: " + answer(base)},
            {I, "ResURL: " + base},
            {I, list_url()},
            {I, "version,1.0.3.1\n"},
            {E, "读取所有热更文件内容："},
            {E, "version,1.0.3.1\n"},
            {I, "packageResPath: " + packaged_address()},
            {I, "ReadFileFromAndroid"},
            {I, "ReadFileFromAndroid Error: *"},
        },
        std::nullopt);
}

TEST_F(VersionCheckLog, ARecordOlderThanThePackageIsIgnoredOnTheWayThroughStartUp) {
    // An app upgrade brought package 1.0.3.1; the record is from an update to 1.0.3.0 and claims
    // a copy of Android that the packaged one replaces. The server is at the package's version.
    write(path("data") + "/Android", "b");
    write(path("data") + "/version.txt", "version,1.0.3.0\nAndroid," + kMd5B + "\n");
    const std::string list = "version,1.0.3.1\nAndroid," + kMd5A + ",1\n";
    server.route("/tv3update", answer(server.url("/res/")));
    server.route("/res/Version.txt", list);
    const std::string base = server.url("/res/");
    expect_script(
        {
            {I, "RequestParameter: *"},
            {I, server.url("/tv3update?*")},
            {I, "++++" + server.url("/tv3update?*")},
            {I, "*CheckResVersion***11222"},
            {I, answer(base)},
            {I, "ResCallBack: " + answer(base)},
            {I, "ResURL: " + base},
            {I, list_url()},
            {I, list},
            {E, "读取所有热更文件内容："},
            {E, list},
            {I, "packageResPath: " + packaged_address()},
            {I, "ReadFileFromAndroid"},
            {I, "Local download record 1.0.3.0 is older than the package 1.0.3.1, not used"},
            {I, "VersionCompare version1:1.0.3.1 version2:1.0.3.1"},
        },
        false);
    // The loaders open the packaged copy: the record's claim is gone, its file stays.
    EXPECT_FALSE(mgr->CheckFileIsInVersionFile("Android"));
    EXPECT_EQ(mgr->dicDownLoadLocalPath.size(), 0u);
    EXPECT_TRUE(fs::exists(path("data") + "/Android"));
}

TEST_F(VersionCheckLog, AResourceAddressWithCredentialsIsNeverLoggedWithThem) {
    const std::string base = "http://player:hunter22@127.0.0.1:" + std::to_string(server.port()) + "/res/";
    server.route("/tv3update", answer(base));
    server.route("/res/Version.txt", "version,1.0.3.2\nappres/new.bytes," + kMd5A + ",1\n");
    server.route("/res/appres/new.bytes", "a");
    connect_client();
    ASSERT_EQ(check(), std::optional<bool>(true));
    ASSERT_TRUE(download());
    std::size_t redacted = 0;
    for (const auto& line : log->texts()) {
        EXPECT_EQ(line.find("hunter22"), std::string::npos) << line;
        redacted += line.find("http://***@127.0.0.1:") != std::string::npos;
    }
    EXPECT_GE(redacted, 5u);  // the answer twice, ResURL, the list, each download
}

}  // namespace
}  // namespace update_tests
