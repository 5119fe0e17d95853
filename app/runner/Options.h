#pragma once
// The runner's command line. Tests and users rely on these options and on the exit statuses
// below; keep their meaning when adding more.
#include <optional>
#include <string>
#include <vector>

#include "engine/cli/CommandLine.h"

namespace runner {

// Exit statuses of game-runner.
enum ExitStatus : int {
    kExitHandedOver = 0,  // the entry object was created (then the game ran or we stopped)
    kExitFailure = 1,     // anything else: a start-up error, an interruption before the hand-over
    kExitUsage = 2,       // bad options, settings, host profile or scene file
    kExitQuit = 3,        // the system asked to quit before the hand-over (refusal)
    kExitTimeout = 4,     // no hand-over within --timeout
};

enum class HostKind { Desktop, Java };

// A callback message sent to the host listener as if the host had sent it.
struct HostMessage {
    std::string name;
    std::string text;
    double seconds = 0;  // real time after the first scene loaded
};

struct Options {
    std::optional<std::string> settings_file;
    std::optional<std::string> host_profile_file;
    HostKind host = HostKind::Desktop;
    std::optional<std::string> packaged_dir;
    std::optional<std::string> data_dir;
    std::optional<std::string> version_name;
    std::optional<std::string> events_file;
    std::optional<std::string> scene_file;
    bool log_switch = false;
    std::optional<double> time_scale;
    bool unpaced = false;
    bool headless = false;
    bool show_login = false;
    std::optional<double> exit_after_entry;  // real seconds after the entry object appeared
    std::optional<double> timeout;           // real seconds until a hand-over must have happened
    std::vector<HostMessage> host_messages;
    bool help = false;
};

using OptionsError = engine::cli::UsageError;

// Throws OptionsError naming the option that is wrong.
Options parse_options(const std::vector<std::string>& args);

// The text of --help.
std::string usage();
// The one line of a usage error on standard error; returns kExitUsage.
int report_usage_error(const std::string& message);

}  // namespace runner
