#pragma once
// Subcommands of the publishing tool ("publish lists", "publish bundles", "publish sign", ...).
// Each area registers its own from a static initialiser in its .cpp:
//     static const bool registered = tools::register_subcommand({"lists", "write resource lists", run});
#include <functional>
#include <string>
#include <vector>

namespace tools {

struct Subcommand {
    std::string name;
    std::string summary;  // one line for "publish --help"
    // Arguments after the subcommand name; returns the exit status (0 ok, 2 usage, 1 failure).
    std::function<int(const std::vector<std::string>& args)> run;
};

bool register_subcommand(Subcommand subcommand);
const std::vector<Subcommand>& subcommands();

}  // namespace tools
