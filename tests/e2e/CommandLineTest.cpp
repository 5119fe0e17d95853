// The command line of every program as a user meets it: --help on standard output with exit
// status 0, and a usage error as one line on standard error naming the option, exit status 2.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "E2e.h"

namespace e2e {
namespace {

struct Output {
    // Stays -1 when the program did not finish, which matches neither expected status, so the test
    // fails there too.
    int status = -1;
    std::string out;
    std::string err;
};

// Runs one program with its output going to two files and reads them back after it ended, so
// neither stream can block it on a full pipe and the two stay apart for the checks.
Output run_program(const std::vector<std::string>& argv) {
    testing_support::TempDir dir;
    Process process;
    process.start(argv, dir.path() / "out", dir.path() / "err");
    Output output;
    if (auto code = process.wait(30)) {
        output.status = *code;
    } else {
        ADD_FAILURE() << argv[0] << " did not finish within 30 s";
    }
    output.out = read_text(dir.path() / "out");
    output.err = read_text(dir.path() / "err");
    return output;
}

std::string program(const std::string& name) {
    // A name other than the first two gives the development server, so a misspelt one would start
    // that program instead of failing.
    if (name == "game-runner") return E2E_GAME_RUNNER;
    if (name == "publish") return E2E_PUBLISH_TOOL;
    return E2E_DEV_SERVER;
}

struct Command {
    std::string name;               // as the messages spell it: "publish lists"
    std::vector<std::string> argv;  // the program and, for publish, the command
};

// Both tests work from this table: three programs plus five publish commands, eight entries. A
// command's name is its usage name, and the argv beside it starts it.
std::vector<Command> commands() {
    std::vector<Command> all = {{"game-runner", {program("game-runner")}},
                                {"dev-server", {program("dev-server")}},
                                {"publish", {program("publish")}}};
    for (const char* command : {"lists", "bundles", "upload", "keygen", "sign"})
        all.push_back({std::string("publish ") + command, {program("publish"), command}});
    return all;
}

TEST(CommandLine, EveryProgramsHelpIsOneStyleOnStandardOutputWithStatusZero) {
    for (const auto& command : commands()) {
        SCOPED_TRACE(command.name);
        // Two spellings for eight commands: 16 runs, each with the help option last.
        for (const char* help : {"--help", "-h"}) {
            auto argv = command.argv;
            argv.push_back(help);
            auto run = run_program(argv);
            EXPECT_EQ(run.status, 0);
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test.
            EXPECT_EQ(run.out.rfind("usage: " + command.name + " ", 0), 0u) << run.out;
            EXPECT_NE(run.out.find("\n  --help                   this text\n"), std::string::npos) << run.out;
            EXPECT_EQ(run.err, "");
        }
    }
}

TEST(CommandLine, AUsageErrorIsOneLineNamingTheOptionWithStatusTwo) {
    struct Case {
        std::string command;
        std::vector<std::string> args;
        // Text the error line must contain, not the whole line.
        std::string named;
        std::string hidden;  // a value the message must not show
    };
    // The spellings cover both ways to give a value: in --token=hunter2 the message must name the
    // part before the = and leave the rest out.
    const Case cases[] = {
        {"game-runner", {"--frobnicate"}, "unknown option \"--frobnicate\"", ""},
        {"game-runner", {"--token=hunter2"}, "unknown option \"--token\"", "hunter2"},
        {"game-runner", {"--headless", "--timeout"}, "--timeout needs a value", ""},
        {"game-runner", {"--host", "phone"}, "--host must be desktop or java", ""},
        {"game-runner", {"--unpaced=1"}, "--unpaced takes no value", ""},
        {"game-runner", {"--settings=", "--headless"}, "--settings needs a non-empty path", ""},
        {"dev-server", {"--frobnicate"}, "unknown option \"--frobnicate\"", ""},
        {"dev-server", {"--port"}, "--port needs a value", ""},
        {"dev-server", {"--port", "http"}, "--port needs a number", ""},
        {"dev-server", {"--ecp", "1"}, "--ecp 1 needs --host-profile", ""},
        {"publish", {"frobnicate"}, "unknown command \"frobnicate\"", ""},
        {"publish", {}, "give a command", ""},
        {"publish lists", {"--frobnicate"}, "unknown option \"--frobnicate\"", ""},
        {"publish lists", {"--resources", "r", "--version"}, "--version needs a value", ""},
        {"publish lists", {"--version", "1.0", "--server-out", "s"}, "--resources is required", ""},
        {"publish lists", {"--expires-in", "7w"}, "--expires-in", ""},
        {"publish bundles", {"--key", "kqtrBx47Hm803pe9"}, "--key-file", "kqtrBx47Hm803pe9"},
        {"publish bundles", {"--resources", "r", "--out"}, "--out needs a value", ""},
        {"publish upload", {"--from", "f", "--remote", "r:x", "--timeout", "0"}, "--timeout needs a number", ""},
        {"publish keygen", {"--out-private", "a", "--out-public", "b", "--purpose", "bundles"}, "--purpose", ""},
        {"publish sign", {"--kind"}, "--kind needs a value", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " / " + c.named);
        std::vector<std::string> argv;
        // The case names its command as the table spells it; an unknown spelling leaves argv empty
        // and the assertion ends the test before anything runs.
        for (const auto& command : commands())
            if (command.name == c.command) argv = command.argv;
        ASSERT_FALSE(argv.empty());
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto run = run_program(argv);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind(c.command + ": ", 0), 0u) << run.err;
        // The first line break must be the last character, so there is exactly one. An empty text
        // would pass here, as npos equals 0 - 1 in size_t, but the prefix check above catches it.
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
        EXPECT_NE(run.err.find(c.named), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("(see " + c.command + " --help)"), std::string::npos) << run.err;
        // A search for an empty text succeeds at position 0, so cases without a value to hide are
        // let through first.
        EXPECT_TRUE(c.hidden.empty() || run.err.find(c.hidden) == std::string::npos) << run.err;
    }
}

}  // namespace
}  // namespace e2e
