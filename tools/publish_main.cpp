// publish: the publishing side's tool. Builds bundles, writes resource lists, signs code modules.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "engine/core/Errors.h"
#include "tools/Subcommands.h"

namespace {
void usage(std::FILE* out) {
    std::fprintf(out, "usage: publish <command> [options]\n       publish <command> --help\n\ncommands:\n");
    for (const auto& command : tools::subcommands())
        std::fprintf(out, "  %-10s %s\n", command.name.c_str(), command.summary.c_str());
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        usage(stderr);
        return 2;
    }
    std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        usage(stdout);
        return 0;
    }
    for (const auto& command : tools::subcommands()) {
        if (command.name != name) continue;
        try {
            return command.run(std::vector<std::string>(argv + 2, argv + argc));
        } catch (const std::exception& error) {
            std::fprintf(stderr, "publish %s: %s\n", name.c_str(), error.what());
            return 1;
        }
    }
    std::fprintf(stderr, "publish: unknown command \"%s\"\n\n", name.c_str());
    usage(stderr);
    return 2;
}
