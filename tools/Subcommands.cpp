#include "tools/Subcommands.h"

namespace tools {

namespace {
std::vector<Subcommand>& table() {
    static std::vector<Subcommand> entries;
    return entries;
}
}  // namespace

bool register_subcommand(Subcommand subcommand) {
    table().push_back(std::move(subcommand));
    return true;
}

const std::vector<Subcommand>& subcommands() { return table(); }

}  // namespace tools
