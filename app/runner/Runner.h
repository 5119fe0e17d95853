#pragma once
// The desktop runner: wires the whole system together and runs it. Start-up, in order:
//   options -> deployment settings -> GameDefine::configure -> the engine with the app's folders
//   and version name -> DownloadConfig::downLoadPath -> preferences in the data folder -> the
//   host (desktop or Java) -> component types -> events file and log sinks -> first scene
//   -> frame loop (paced or unpaced) until the app quits, the entry object has run for
//   --exit-after-entry, or --timeout passes without a hand-over.
// run() goes configure -> open -> loop -> report; what it installs for the run has one owner
// (engine/core/Platform.h), so every exit takes it down the same way. The exit statuses are
// listed in Options.h.
#include <string>
#include <vector>

#include "app/runner/Options.h"

namespace runner {

int run(const Options& options);

// Parses the command line and runs; what main() does.
int main(const std::vector<std::string>& args);

}  // namespace runner
