// The cleanup that an update runs before it writes: temporary files of the atomic writer whose
// process died go; those of a live process, of other files and anything else stay.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "Harness.h"
#include "engine/fs/Files.h"

namespace reliability {
namespace {

pid_t dead_pid() {
    pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}

TEST(AbandonedTemporaries, OnlyThoseOfADeadProcessBesideTheNamedFilesAreRemoved) {
    testing_support::TempDir dir;
    const std::string dead = std::to_string(dead_pid());
    const std::string live = std::to_string(::getpid());
    const std::vector<std::string> removed = {".a.bin.tmp-" + dead + "-0-abcdefgh",
                                              ".version.txt.tmp-" + dead + "-12-0a1b2c3d"};
    const std::vector<std::string> kept = {
        "a.bin",
        ".a.bin.tmp-" + live + "-0-abcdefgh",  // this process may still be writing it
        ".a.bin.tmp-1-0-abcdefgh",             // nor may another live process's be touched
        ".b.bin.tmp-" + dead + "-0-abcdefgh",  // not a file about to be written
        ".a.bin.tmp-" + dead + "-0-short",     // not the writer's form
        ".a.bin.tmp-" + dead + "-0-ABCDEFGH",
        ".a.bin.tmp-x" + dead + "-0-abcdefgh",
        ".a.bin.tmp-" + dead + "--abcdefgh",
        "a.bin.tmp-" + dead + "-0-abcdefgh",
    };
    for (const auto& name : removed) dir.write(name, "x");
    for (const auto& name : kept) dir.write(name, "x");
    EXPECT_EQ(engine::files::remove_abandoned_temporaries(dir.str(), {"a.bin", "version.txt"}), removed.size());
    for (const auto& name : removed) EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
    EXPECT_EQ(engine::files::remove_abandoned_temporaries((dir.path() / "missing").string(), {"a.bin"}), 0u);
}

}  // namespace
}  // namespace reliability
