// "publish lists": the two list formats, the layout of the copied files, and the paths it refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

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
    const std::vector<std::string> refused = {"a,b.bytes", "what?.bytes", "hash#.bytes", "per%cent.bytes",
                                              "sp ace.bytes", "back\\slash.bytes", "ctl\x01.bytes", "Version.txt",
                                              "version.txt", "async/x.bytes"};
    for (const auto& name : refused) {
        testing_support::TempDir dir;
        dir.write("res/ok.bytes", "fine");
        dir.write("res/" + name, "x");
        auto result = publish({"--resources", dir.str() + "/res", "--version", "1.0.3.2", "--server-out",
                               dir.str() + "/server"});
        EXPECT_EQ(result.exit_code, 1) << name;
        EXPECT_NE(result.err.find("publish lists: "), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(dir.path() / "server/Version.txt")) << name;
    }
    testing_support::TempDir clash;
    clash.write("res/A.bytes", "1");
    clash.write("res/a.bytes", "2");
    auto result = publish({"--resources", clash.str() + "/res", "--version", "1.0.3.2", "--server-out", clash.str() + "/s"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("are both listed as \"a.bytes\""), std::string::npos) << result.err;

    EXPECT_EQ(publish({"--resources", clash.str(), "--server-out", clash.str() + "/s"}).exit_code, 2);
    EXPECT_EQ(publish({"--resources", clash.str(), "--version", "1", "--server-out", clash.str() + "/s"}).exit_code, 2);
    EXPECT_EQ(publish({"--help"}).exit_code, 0);
}

}  // namespace
}  // namespace update_tests
