// game-runner: the program a user starts. Runs the game's start-up on this machine with a
// desktop or Java host, shows the loading screen in the terminal, and hands over to the game.
// `game-runner --help` lists the options and exit statuses.
#include <string>
#include <vector>

#include "app/runner/Runner.h"

int main(int argc, char** argv) { return runner::main(std::vector<std::string>(argv + 1, argv + argc)); }
