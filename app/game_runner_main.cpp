// game-runner: the program a user starts. Runs the game's start-up on this machine with a
// desktop or Java host, shows the loading screen in the terminal, and hands over to the game.
// `game-runner --help` lists the options and exit statuses.
//
// This program only reads the options: --help and a usage error are answered at once, without
// loading the engine and its libraries; a run loads the runner library (lib/libgame_runner.so
// beside bin/, else wherever the loader finds it) and hands the command line over to it.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/runner/Options.h"

namespace {

std::string runner_library() {
    char self[4096];
    ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        std::string path(self, static_cast<std::size_t>(length));
        auto slash = path.rfind('/');
        std::string beside = path.substr(0, slash == std::string::npos ? 0 : slash) + "/../lib/libgame_runner.so";
        if (::access(beside.c_str(), R_OK) == 0) return beside;
    }
    return "libgame_runner.so";
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (runner::parse_options(std::vector<std::string>(argv + 1, argv + argc)).help) {
            std::fputs(runner::usage().c_str(), stdout);
            return runner::kExitHandedOver;
        }
    } catch (const runner::OptionsError& error) {
        return runner::report_usage_error(error.what());
    }
    const std::string library = runner_library();
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!handle) {
        const char* reason = ::dlerror();
        std::fprintf(stderr, "game-runner: cannot load the runner (%s): %s\n", library.c_str(),
                     reason ? reason : "unknown loader error");
        return runner::kExitFailure;
    }
    using Entry = int (*)(int, char**);
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, "torva_game_runner_main"));
    if (!entry) {
        std::fprintf(stderr, "game-runner: %s has no entry point\n", library.c_str());
        return runner::kExitFailure;
    }
    return entry(argc, argv);
}
