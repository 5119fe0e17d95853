#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "HotModules.h"
#include "engine/fs/Files.h"
#include "engine/hot/ModuleEnvelope.h"
#include "support/TestPaths.h"

using namespace hot_test;

namespace {

// Runs the publishing tool with the arguments; returns its exit status. Output goes to a file.
int publish(const testing_support::TempDir& dir, const std::vector<std::string>& args) {
    std::string command = "'" + std::string(HOT_PUBLISH_TOOL) + "'";
    for (const auto& arg : args) command += " '" + arg + "'";
    command += " >>'" + dir.str() + "/publish.out' 2>&1";
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(SignTool, KeygenThenSignMakesAnEnvelopeTheDeploymentKeyOpens) {
    testing_support::TempDir dir;
    const std::string private_key = dir.str() + "/keys/signing.key";
    const std::string public_key = dir.str() + "/keys/signing.pub";
    ASSERT_EQ(publish(dir, {"keygen", "--out-private", private_key, "--out-public", public_key}), 0);

    struct stat info {};
    ASSERT_EQ(::stat(private_key.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::string public_text = engine::files::read_text(public_key);
    ASSERT_EQ(public_text.size(), 65u);
    EXPECT_EQ(public_text.back(), '\n');
    public_text.pop_back();
    EXPECT_TRUE(engine::parse_public_key_hex(public_text).has_value());
    EXPECT_EQ(tools::public_key_hex_of(engine::files::read_text(private_key)), public_text);

    const std::string envelope_path = dir.str() + "/out/corelib.dll.bytes";
    ASSERT_EQ(publish(dir, {"sign", "--key", private_key, "--name", "corelib.dll", "--version", "1.2.3", "--kind",
                            "metadata", "--in", HOT_TEST_METADATA_MODULE, "--out", envelope_path}),
              0);
    auto envelope = engine::files::read_bytes(envelope_path);
    auto opened = engine::open_envelope(envelope, public_text);
    ASSERT_TRUE(opened.ok()) << opened.reason;
    EXPECT_EQ(opened.header.kind, engine::ModuleKind::Metadata);
    EXPECT_EQ(opened.header.name, "corelib.dll");
    EXPECT_EQ(opened.header.version, "1.2.3");
    EXPECT_EQ(Bytes(opened.payload.begin(), opened.payload.end()), metadata_library());

    // The key never shows in what the tool prints.
    auto printed = engine::files::read_text(dir.str() + "/publish.out");
    auto pem = engine::files::read_text(private_key);
    EXPECT_EQ(pem.rfind("purpose: modules\n-----BEGIN PRIVATE KEY-----\n", 0), 0u) << "a code-signing key says so";
    // Past the constant header of the key's encoding: the key's own digits.
    const std::string secret = pem.substr(pem.find("KEY-----\n") + 9 + 21, 24);
    EXPECT_EQ(secret.find('\n'), std::string::npos);
    EXPECT_EQ(printed.find(secret), std::string::npos);
}

TEST(SignTool, RefusesBadUsageAndKeepsAnExistingKey) {
    testing_support::TempDir dir;
    const std::string private_key = dir.str() + "/signing.key";
    const std::string public_key = dir.str() + "/signing.pub";
    ASSERT_EQ(publish(dir, {"keygen", "--out-private", private_key, "--out-public", public_key}), 0);
    const std::string first = engine::files::read_text(private_key);

    EXPECT_EQ(publish(dir, {"keygen", "--out-private", private_key, "--out-public", public_key}), 1);
    EXPECT_EQ(engine::files::read_text(private_key), first);
    EXPECT_EQ(publish(dir, {"keygen", "--out-private", private_key, "--out-public", public_key, "--force"}), 0);
    EXPECT_NE(engine::files::read_text(private_key), first);

    const std::string out = dir.str() + "/module.bytes";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
    };
    const std::vector<Case> cases = {
        {"missing option",
         {"sign", "--key", private_key, "--name", "game.dll", "--version", "1", "--kind", "game", "--in",
          HOT_TEST_GAME_MODULE},
         2},
        {"unknown kind",
         {"sign", "--key", private_key, "--name", "game.dll", "--version", "1", "--kind", "code", "--in",
          HOT_TEST_GAME_MODULE, "--out", out},
         2},
        {"name with a slash",
         {"sign", "--key", private_key, "--name", "../game.dll", "--version", "1", "--kind", "game", "--in",
          HOT_TEST_GAME_MODULE, "--out", out},
         2},
        {"missing input",
         {"sign", "--key", private_key, "--name", "game.dll", "--version", "1", "--kind", "game", "--in",
          dir.str() + "/none.so", "--out", out},
         1},
        {"public key given as the key",
         {"sign", "--key", public_key, "--name", "game.dll", "--version", "1", "--kind", "game", "--in",
          HOT_TEST_GAME_MODULE, "--out", out},
         1},
        {"help", {"sign", "--help"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(publish(dir, c.args), c.status);
        EXPECT_FALSE(engine::files::exists(out));
    }
}
