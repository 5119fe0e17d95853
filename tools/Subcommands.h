#pragma once
// Subcommands of the publishing tool ("publish lists", "publish bundles", "publish sign", ...):
// one table in Subcommands.cpp, in the order "publish --help" lists them. Each area defines
// its entry point below.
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

const std::vector<Subcommand>& subcommands();

// The entry points, one per subcommand.
int bundles_command(const std::vector<std::string>& args);
int lists_command(const std::vector<std::string>& args);
int keygen_command(const std::vector<std::string>& args);
int sign_command(const std::vector<std::string>& args);
int upload_command(const std::vector<std::string>& args);

}  // namespace tools
