// publish: the publishing side's tool. Builds bundles, writes resource lists, signs code modules.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "engine/cli/CommandLine.h"
#include "engine/core/Errors.h"
#include "tools/Subcommands.h"

namespace {
// The help text is built from the same command table that main searches, so a command added there
// shows up in both.
void usage(std::FILE* out) {
    std::fprintf(out, "usage: publish <command> [options]\n       publish <command> --help\n\ncommands:\n");
    for (const auto& command : tools::subcommands())
        std::fprintf(out, "  %-23s  %s\n", command.name.c_str(), command.summary.c_str());
    std::fprintf(out, "  %-23s  %s\n", "--help", "this text");
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return engine::cli::usage_error("publish", "give a command");
    std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        usage(stdout);
        return 0;
    }
    // The name must match exactly.
    for (const auto& command : tools::subcommands()) {
        if (command.name != name) continue;
        try {
            // Drops the program and command names: "publish sign --key k" passes {"--key", "k"},
            // and a bare "publish sign" passes an empty vector.
            return command.run(std::vector<std::string>(argv + 2, argv + argc));
        } catch (const std::exception& error) {
            // Commands may throw instead of printing: the message goes to stderr after the
            // command's name and the exit code is 1.
            std::fprintf(stderr, "publish %s: %s\n", name.c_str(), error.what());
            return 1;
        }
    }
    return engine::cli::usage_error("publish", "unknown command \"" + engine::cli::shown(name) + "\"");
}
