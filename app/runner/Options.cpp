/*
 * Declares the runner's options once and uses that declaration both to parse arguments and to
 * print the help. describe() attaches to each option a handler that checks the value and stores it
 * in an Options object, and parse_options() and usage() each build a command line through it. A
 * bad value makes a handler throw OptionsError, whose message report_usage_error() prints. The
 * handlers keep references to the Options object, so it must live until parsing is over.
 */
#include "app/runner/Options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace runner {

namespace {

// Also reads the time scale, which is why the message speaks of a number and not of seconds.
double seconds_value(const std::string& option, const std::string& text) {
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an older value would
    // be mistaken for a failure.
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // The end pointer must reach the end of the text, which refuses "5s". "1e999" fails as a range
    // error, while "inf" and "nan" parse without one and are caught by isfinite.
    if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(value) || value < 0)
        throw OptionsError(option + " needs a number of 0 or more, not \"" + text + "\"");
    return value;
}

HostMessage host_message_value(const std::string& text) {
    HostMessage message;
    std::string rest = text;
    if (auto at = rest.rfind('@'); at != std::string::npos) {
        message.seconds = seconds_value("--host-message", rest.substr(at + 1));
        rest = rest.substr(0, at);
    }
    if (auto equals = rest.find('='); equals != std::string::npos) {
        message.text = rest.substr(equals + 1);
        rest = rest.substr(0, equals);
    }
    // Checked after both splits, so "=text" and "@3" are refused as well as an empty value.
    if (rest.empty()) throw OptionsError("--host-message needs a message name: NAME[=TEXT][@SECONDS]");
    message.name = rest;
    return message;
}

// The options, bound to `options`, with the help's text.
void describe(engine::cli::CommandLine& line, Options& options) {
    // Makes the handler for a path option. The option's name is copied into it because the handler
    // runs after this call has returned; the target is held by reference, so the value lands in
    // the caller's Options.
    auto path = [](const std::string& option, std::optional<std::string>& target) {
        return [option, &target](const std::string& value) {
            if (value.empty()) throw OptionsError(option + " needs a non-empty path");
            target = value;
        };
    };
    line.option("--settings", "FILE", "deployment settings (server addresses, keys, folders, switches)",
                path("--settings", options.settings_file))
        .option("--host-profile", "FILE", "what the host answers (privacy answer, configuration, client info)",
                path("--host-profile", options.host_profile_file))
        .option("--host", "desktop|java", "the in-process host (default) or the Java host in a JVM",
                [&options](const std::string& kind) {
                    if (kind == "desktop") options.host = HostKind::Desktop;
                    else if (kind == "java") options.host = HostKind::Java;
                    else throw OptionsError("--host must be desktop or java, not \"" + kind + "\"");
                })
        .option("--packaged-dir", "DIR", "the packaged data (overrides the settings' packaged_dir)",
                path("--packaged-dir", options.packaged_dir))
        .option("--data-dir", "DIR",
                "the writable data folder, created owner-only when missing; the\n"
                "preferences database lives there (overrides the settings' data_dir)",
                path("--data-dir", options.data_dir))
        .option("--version-name", "NAME", "the installed package's version name (overrides the settings)",
                [&options](const std::string& name) {
                    // An empty name is an error, not a way to clear the value; leaving the option
                    // out keeps the version name from the settings.
                    if (name.empty()) throw OptionsError("--version-name must not be empty");
                    options.version_name = name;
                })
        .option("--scene", "FILE", "the first scene (default: share/first_scene.json beside bin/)",
                path("--scene", options.scene_file))
        .option("--events", "FILE",
                "write what happened as JSON lines: host calls and messages, log\n"
                "lines, finished HTTP requests, objects copied from templates, quit",
                path("--events", options.events_file))
        .option("--log-switch", "on|off",
                "turn the game's own log on once the first scene has loaded, as\n"
                "the game code would (default off)",
                [&options](const std::string& state) {
                    // Only the exact words count; other spellings, such as "ON" or "1", are
                    // errors.
                    if (state == "on") options.log_switch = true;
                    else if (state == "off") options.log_switch = false;
                    else throw OptionsError("--log-switch must be on or off, not \"" + state + "\"");
                })
        .option("--time-scale", "X", "the engine's time scale (0 stops game time; default 1)",
                [&options](const std::string& text) { options.time_scale = seconds_value("--time-scale", text); })
        .flag("--unpaced", "run frames as fast as possible instead of at the target rate", options.unpaced)
        .flag("--headless", "draw nothing (also the case without a terminal)", options.headless)
        .flag("--show-login", "show the login root with the agreement toggle, as the game would", options.show_login)
        .option("--host-message", "NAME[=TEXT][@SECS]",
                "also deliver this host callback message to KWTorvaManager, SECS\n"
                "(real time) after the first scene loaded; repeatable",
                [&options](const std::string& text) { options.host_messages.push_back(host_message_value(text)); })
        .option("--exit-after-entry", "SECS", "stop this long (real time) after the entry object was created",
                [&options](const std::string& text) {
                    // Being optional, the field tells 0 from not given: 0 stops the run at the
                    // first check after the hand-over, while an unset value sets no such limit.
                    options.exit_after_entry = seconds_value("--exit-after-entry", text);
                })
        .option("--timeout", "SECS", "give up when no hand-over happened by then",
                [&options](const std::string& text) { options.timeout = seconds_value("--timeout", text); });
}

// Used by the help and by report_usage_error(), so both give the same program name.
constexpr const char* kCommand = "game-runner";
constexpr const char* kSynopsis = "[options]";
constexpr const char* kDescription =
    "Starts the game as the phone would: loads the deployment settings and the first scene, runs\n"
    "the frame loop with the host layer answering from a host profile, and shows the loading\n"
    "screen in the terminal until the game's entry object takes over.";
// The keys repeat those in LoadingScreen::press() and the numbers those in ExitStatus; a change
// there has to be made here too.
constexpr const char* kNotes =
    "Keys on the loading screen: [w] WeChat login, [t] agreement toggle, [u] user agreement,\n"
    "[p] privacy policy, [y]/[n] OK/No of the agreement box, [q] quit.\n"
    "\n"
    "Exit status: 0 after a hand-over to the game, 3 when the app quit before it (the user\n"
    "refused the privacy terms), 4 when --timeout passed first, 2 for bad options, settings,\n"
    "host profile or scene file, 1 for anything else.";

}  // namespace

Options parse_options(const std::vector<std::string>& args) {
    Options options;
    engine::cli::CommandLine line(kCommand, kSynopsis, kDescription, kNotes);
    describe(line, options);
    // parse() fills the other fields through the handlers and its result says whether help was
    // asked for, so callers look at `help` before they use the rest.
    options.help = line.parse(args);
    return options;
}

std::string usage() {
    // Gives the handlers something to refer to; no arguments are parsed here, so it keeps its
    // defaults.
    Options unused;
    engine::cli::CommandLine line(kCommand, kSynopsis, kDescription, kNotes);
    describe(line, unused);
    return line.help();
}

int report_usage_error(const std::string& message) { return engine::cli::usage_error(kCommand, message); }

}  // namespace runner
