// Run by ctest after every other test of the suite: every log line and events file that the
// suite's runs wrote (below <build>/reliability-logs/) is free of the deployment's keys, the
// host's secrets, tokens and login codes.
#include "Harness.h"

#include <cstdio>

namespace reliability {
namespace {

TEST(SuiteLogs, NoSecretInAnyLogOrEventsFile) {
    if (!fs::is_directory(logs_root())) GTEST_SKIP() << "no run of the suite has written " << logs_root();
    if (!fs::exists(examples() / "keys" / "bundle.key")) GTEST_SKIP() << "the sample deployment is not published";
    std::size_t files = 0;
    std::size_t lines = 0;
    const auto findings = scan_for_secrets(logs_root(), &files, &lines);
    char summary[256];
    std::snprintf(summary, sizeof summary, "secret scan: %zu secrets looked for in %zu files, %zu lines: %zu found\n",
                  known_secrets().size(), files, lines, findings.size());
    std::printf("%s", summary);
    write_text(logs_root() / "secret-scan.txt", summary);
    EXPECT_GT(files, 0u);
    EXPECT_TRUE(findings.empty()) << ::testing::PrintToString(findings);
}

}  // namespace
}  // namespace reliability
