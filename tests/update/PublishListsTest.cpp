// "publish lists": the two list formats, the layout of the copied files, the paths it refuses,
// and the signed metadata beside the server's list.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/fs/Files.h"
#include "game/update/ListTrust.h"
#include "support/TestPaths.h"
#include "tests/update/Processes.h"

namespace update_tests {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

RunResult publish(const std::vector<std::string>& args) {
    std::vector<std::string> argv{program_path("publish"), "lists"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
}

TEST(PublishLists, WritesBothListsSpelledAsTheLoadersAsk) {
    testing_support::TempDir dir;
    dir.write("res/Android", "m");
    dir.write("res/AppRes/Entry/GameEntry.tpl", "e");
    dir.write("res/appres/hybrid/a.bytes", "abc");
    auto result = publish({"--resources", dir.str() + "/res", "--version", "1.0.3.2", "--packaged-version", "1.0.3.0",
                           "--server-out", dir.str() + "/server", "--packaged-out", dir.str() + "/packaged"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(read(dir.path() / "server/Version.txt"),
              "version,1.0.3.2\n"
              "Android,6f8f57715090da2632453988d9a1501b,1\n"
              "appres/entry/gameentry.tpl,e1671797c52e15f763380b45e841ec32,1\n"
              "appres/hybrid/a.bytes,900150983cd24fb0d6963f7d28e17f72,3\n");
    EXPECT_EQ(read(dir.path() / "packaged/VersionFile/Version.txt"),
              "version,1.0.3.0\n"
              "Android,6f8f57715090da2632453988d9a1501b\n"
              "appres/entry/gameentry.tpl,e1671797c52e15f763380b45e841ec32\n"
              "appres/hybrid/a.bytes,900150983cd24fb0d6963f7d28e17f72\n");
    EXPECT_EQ(read(dir.path() / "server/appres/entry/gameentry.tpl"), "e");
    EXPECT_EQ(read(dir.path() / "packaged/Android/Android"), "m");
    EXPECT_EQ(read(dir.path() / "packaged/Android/appres/hybrid/a.bytes"), "abc");

    auto kept = publish({"--resources", dir.str() + "/res", "--version", "1.0.3.2", "--keep-case", "--crlf",
                         "--lists-only", "--server-out", dir.str() + "/kept"});
    ASSERT_EQ(kept.exit_code, 0) << kept.err;
    EXPECT_NE(read(dir.path() / "kept/Version.txt").find("\r\nAppRes/Entry/GameEntry.tpl,"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.path() / "kept/Android"));
}

TEST(PublishLists, RefusesPathsTheClientOrTheListCannotCarry) {
    const std::vector<std::string> refused = {"a,b.bytes",    "what?.bytes",       "hash#.bytes",   "per%cent.bytes",
                                              "sp ace.bytes", "back\\slash.bytes", "ctl\x01.bytes", "Version.txt",
                                              "version.txt",  "async/x.bytes"};
    for (const auto& name : refused) {
        testing_support::TempDir dir;
        dir.write("res/ok.bytes", "fine");
        dir.write("res/" + name, "x");
        auto result =
            publish({"--resources", dir.str() + "/res", "--version", "1.0.3.2", "--server-out", dir.str() + "/server"});
        EXPECT_EQ(result.exit_code, 1) << name;
        EXPECT_NE(result.err.find("publish lists: "), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(dir.path() / "server/Version.txt")) << name;
    }
    testing_support::TempDir clash;
    clash.write("res/A.bytes", "1");
    clash.write("res/a.bytes", "2");
    auto result =
        publish({"--resources", clash.str() + "/res", "--version", "1.0.3.2", "--server-out", clash.str() + "/s"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("are both listed as \"a.bytes\""), std::string::npos) << result.err;

    EXPECT_EQ(publish({"--resources", clash.str(), "--server-out", clash.str() + "/s"}).exit_code, 2);
    EXPECT_EQ(publish({"--resources", clash.str(), "--version", "1", "--server-out", clash.str() + "/s"}).exit_code, 2);
    EXPECT_EQ(publish({"--help"}).exit_code, 0);
}

RunResult keygen(const std::string& folder, const std::string& name, const std::string& purpose) {
    return run_program({program_path("publish"), "keygen", "--purpose", purpose, "--out-private",
                        folder + "/" + name + ".pem", "--out-public", folder + "/" + name + ".pub"});
}

std::string first_line(const fs::path& file) {
    std::string text = read(file);
    return text.substr(0, text.find('\n'));
}

TEST(PublishLists, ASignedListCarriesMetadataTheListKeyVerifies) {
    testing_support::TempDir dir;
    dir.write("res/Android", "m");
    dir.write("res/appres/hybrid/a.bytes", "abc");
    ASSERT_EQ(keygen(dir.str() + "/keys", "lists", "lists").exit_code, 0);
    auto result = publish({"--resources", dir.str() + "/res", "--version", "1.0.3.2", "--server-out",
                           dir.str() + "/server", "--packaged-out", dir.str() + "/packaged", "--list-key",
                           dir.str() + "/keys/lists.pem", "--expires-in", "2d", "--published-at", "1766480185"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_FALSE(fs::exists(dir.path() / "packaged/VersionFile/Version.txt.sig")) << "the packaged list needs none";

    const std::string metadata = read(dir.path() / "server/Version.txt.sig");
    const auto keys = list_trust::parse_keys({first_line(dir.path() / "keys/lists.pub")});
    list_trust::Context context{keys, "Version.txt", 1766480185 + 2 * 24 * 3600 - 1, "1.0.3.2"};
    auto checked = list_trust::check_signed_list(context, metadata, read(dir.path() / "server/Version.txt"));
    ASSERT_TRUE(checked.accepted()) << checked.reason;
    EXPECT_EQ(checked.metadata->published, 1766480185);
    const std::string file = (dir.path() / "server/appres/hybrid/a.bytes").string();
    EXPECT_FALSE(
        list_trust::file_problem(*checked.metadata, "appres/hybrid/a.bytes", 3, engine::files::sha256_file(file)));
    context.now += 1;
    EXPECT_EQ(list_trust::check_signed_list(context, metadata, read(dir.path() / "server/Version.txt")).verdict,
              list_trust::Verdict::Expired);

    // The on-demand folder's list under its own name; a later unsigned run leaves no stale metadata.
    auto on_demand =
        publish({"--resources", dir.str() + "/res", "--version", "1.0.3.2", "--server-out", dir.str() + "/async",
                 "--server-list-name", "Version_async.txt", "--list-key", dir.str() + "/keys/lists.pem"});
    ASSERT_EQ(on_demand.exit_code, 0) << on_demand.err;
    auto reading = list_metadata::read(read(dir.path() / "async/Version_async.txt.sig"));
    ASSERT_TRUE(reading.ok()) << reading.error;
    EXPECT_EQ(reading.metadata->list_name, "Version_async.txt");
    EXPECT_EQ(reading.metadata->expires - reading.metadata->published, 7 * 24 * 3600) << "the default expiry";
    ASSERT_EQ(
        publish({"--resources", dir.str() + "/res", "--version", "1.0.3.3", "--server-out", dir.str() + "/server"})
            .exit_code,
        0);
    EXPECT_FALSE(fs::exists(dir.path() / "server/Version.txt.sig"));

    // A resource kept in its case could not lie beside the list under the metadata's name.
    dir.write("res/Version.txt.sig", "x");
    EXPECT_EQ(publish({"--resources", dir.str() + "/res", "--version", "1.0.3.2", "--keep-case", "--server-out",
                       dir.str() + "/kept"})
                  .exit_code,
              1);
}

TEST(PublishLists, ACodeSigningKeyNeverSignsAListNorAListKeyAModule) {
    testing_support::TempDir dir;
    dir.write("res/Android", "m");
    const std::string keys = dir.str() + "/keys";
    ASSERT_EQ(keygen(keys, "modules", "modules").exit_code, 0);
    ASSERT_EQ(keygen(keys, "lists", "lists").exit_code, 0);
    EXPECT_EQ(keygen(keys, "other", "bundles").exit_code, 2);

    const std::vector<std::string> base = {"--resources", dir.str() + "/res", "--version",
                                           "1.0.3.2",     "--server-out",     dir.str() + "/server"};
    auto with = [&](std::vector<std::string> more) {
        auto args = base;
        args.insert(args.end(), more.begin(), more.end());
        return publish(args);
    };
    struct Case {
        const char* what;
        std::vector<std::string> more;
        int status;
        const char* piece;
    };
    const Case cases[] = {
        {"a code-signing key", {"--list-key", keys + "/modules.pem"}, 1, "is not a list-signing key"},
        {"a public key", {"--list-key", keys + "/lists.pub"}, 1, "is not a list-signing key"},
        {"a missing key", {"--list-key", keys + "/none.pem"}, 1, "none.pem"},
        {"an expiry without a key", {"--expires-in", "7d"}, 2, "need --list-key"},
        {"an expiry without a unit", {"--list-key", keys + "/lists.pem", "--expires-in", "7"}, 2, "not a duration"},
        {"a zero expiry", {"--list-key", keys + "/lists.pem", "--expires-in", "0d"}, 2, "not a duration"},
        {"an expiry beyond ten years",
         {"--list-key", keys + "/lists.pem", "--expires-in", "3651d"},
         2,
         "not a duration"},
        {"a bad list name", {"--server-list-name", "../Version.txt"}, 2, "--server-list-name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = with(c.more);
        EXPECT_EQ(result.exit_code, c.status) << result.err;
        EXPECT_NE(result.err.find(c.piece), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(dir.path() / "server/Version.txt"));
        EXPECT_EQ(result.err.find("PRIVATE KEY"), std::string::npos) << "no key text in messages";
    }

    auto sign = run_program({program_path("publish"), "sign", "--key", keys + "/lists.pem", "--name", "game.dll",
                             "--version", "1", "--kind", "game", "--in", dir.str() + "/res/Android", "--out",
                             dir.str() + "/game.dll.bytes"});
    EXPECT_EQ(sign.exit_code, 1);
    EXPECT_NE(sign.err.find("signs lists, not modules"), std::string::npos) << sign.err;
    EXPECT_FALSE(fs::exists(dir.path() / "game.dll.bytes"));
}

}  // namespace
}  // namespace update_tests
