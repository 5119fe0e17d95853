/*
 * Checks how the JVM library is found on disk and when it enters the process. The search test
 * builds a folder tree of empty files and compares the chosen path for several JAVA_HOME values
 * and fallback lists. The mapping test reads the process's own memory map before and after making
 * each host.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "HostTestSupport.h"
#include "engine/java/JvmLibrary.h"
#include "support/TestPaths.h"

namespace {

// Looks for the library's file name in the Linux list of this process's mappings. When that list
// cannot be opened the loop does not run and the answer is false.
bool jvm_mapped() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("/libjvm.so") != std::string::npos) return true;
    return false;
}

}  // namespace

TEST(JvmLibrary, FoundBelowJavaHomeFirstThenInTheFirstUsualPlaceThatHasIt) {
    testing_support::TempDir dir;
    const std::string modern = dir.write("jdk/lib/server/libjvm.so", "");
    const std::string older = dir.write("jre8/jre/lib/server/libjvm.so", "");
    const std::string usual = dir.write("usual/libjvm.so", "");
    // A directory with the library's name: a check for mere existence would wrongly pick it.
    std::filesystem::create_directories(dir.path() / "folder-only/lib/server/libjvm.so");
    const std::string none = dir.str() + "/missing/libjvm.so";
    struct Case {
        const char* what;
        std::string java_home;
        std::vector<std::string> usual;
        std::optional<std::string> found;
    };
    // In the last but one case the empty string in the fallback list must be passed over, as must
    // the path that does not exist, before the third entry is taken.
    const std::vector<Case> cases = {
        {"below JAVA_HOME", dir.str() + "/jdk", {usual}, modern},
        {"JAVA_HOME with a trailing slash", dir.str() + "/jdk/", {usual}, modern},
        {"an older layout below JAVA_HOME", dir.str() + "/jre8", {usual}, older},
        {"JAVA_HOME without one", dir.str() + "/missing", {none, usual}, usual},
        {"a folder of that name is no library", dir.str() + "/folder-only", {usual}, usual},
        {"no JAVA_HOME", "", {"", none, usual}, usual},
        {"nowhere", dir.str() + "/missing", {none}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(engine::locate_jvm_library(c.java_home, c.usual), c.found);
    }
    // The usual places start with the JVM the project was built with.
    auto places = engine::usual_jvm_libraries();
    // Fatal, because the next check indexes the second entry.
    ASSERT_GE(places.size(), 2u);
    EXPECT_EQ(places[1], "/usr/lib/jvm/default-java/lib/server/libjvm.so");
}

TEST(JvmLibrary, IsMappedOnlyOnceTheJavaHostStarts) {
    // This program links the Java host; the JVM comes in with the host, not with the program.
    EXPECT_FALSE(jvm_mapped());
    std::string skip;
    // The desktop host comes first: once the Java host has brought the JVM in, the check after
    // this could no longer tell which host did it.
    auto desktop =
        host_tests::make_host(host_tests::HostKind::Desktop, host::HostProfile::parse("{}", "empty.json"), skip);
    EXPECT_FALSE(jvm_mapped());
    auto java = host_tests::make_host(host_tests::HostKind::Java, host::HostProfile::parse("{}", "empty.json"), skip);
    if (!java) GTEST_SKIP() << skip;
    EXPECT_TRUE(jvm_mapped());
}
