// The runner library's entry point, which game-runner (app/game_runner_main.cpp) looks up once
// it has read the options.
#include <string>
#include <vector>

#include "app/runner/Runner.h"

extern "C" __attribute__((visibility("default"))) int torva_game_runner_main(int argc, char** argv) {
    return runner::main(std::vector<std::string>(argv + 1, argv + argc));
}
