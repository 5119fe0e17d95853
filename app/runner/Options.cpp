#include "app/runner/Options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace runner {

const char* const kUsage =
    "usage: game-runner [options]\n"
    "\n"
    "Starts the game as the phone would: loads the deployment settings and the first scene, runs\n"
    "the frame loop with the host layer answering from a host profile, and shows the loading\n"
    "screen in the terminal until the game's entry object takes over.\n"
    "\n"
    "  --settings FILE          deployment settings (server addresses, keys, folders, switches)\n"
    "  --host-profile FILE      what the host answers (privacy answer, configuration, client info)\n"
    "  --host desktop|java      the in-process host (default) or the Java host in a JVM\n"
    "  --packaged-dir DIR       the packaged data (overrides the settings' packaged_dir)\n"
    "  --data-dir DIR           the writable data folder, created owner-only when missing; the\n"
    "                           preferences database lives there (overrides the settings' data_dir)\n"
    "  --version-name NAME      the installed package's version name (overrides the settings)\n"
    "  --scene FILE             the first scene (default: share/first_scene.json beside bin/)\n"
    "  --events FILE            write what happened as JSON lines: host calls and messages, log\n"
    "                           lines, finished HTTP requests, objects copied from templates, quit\n"
    "  --log-switch on|off      turn the game's own log on once the first scene has loaded, as\n"
    "                           the game code would (default off)\n"
    "  --time-scale X           the engine's time scale (0 stops game time; default 1)\n"
    "  --unpaced                run frames as fast as possible instead of at the target rate\n"
    "  --headless               draw nothing (also the case without a terminal)\n"
    "  --show-login             show the login root with the agreement toggle, as the game would\n"
    "  --host-message NAME[=TEXT][@SECS]\n"
    "                           also deliver this host callback message to KWTorvaManager, SECS\n"
    "                           (real time) after the first scene loaded; repeatable\n"
    "  --exit-after-entry SECS  stop this long (real time) after the entry object was created\n"
    "  --timeout SECS           give up when no hand-over happened by then\n"
    "  --help                   this text\n"
    "\n"
    "Keys on the loading screen: [w] WeChat login, [t] agreement toggle, [u] user agreement,\n"
    "[p] privacy policy, [y]/[n] OK/No of the agreement box, [q] quit.\n"
    "\n"
    "Exit status: 0 after a hand-over to the game, 3 when the app quit before it (the user\n"
    "refused the privacy terms), 4 when --timeout passed first, 2 for bad options, settings,\n"
    "host profile or scene file, 1 for anything else.\n";

namespace {

double seconds_value(const std::string& option, const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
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
    if (rest.empty()) throw OptionsError("--host-message needs a message name: NAME[=TEXT][@SECONDS]");
    message.name = rest;
    return message;
}

}  // namespace

Options parse_options(const std::vector<std::string>& args) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::optional<std::string> inline_value;
        if (auto equals = arg.find('='); arg.rfind("--", 0) == 0 && equals != std::string::npos) {
            inline_value = arg.substr(equals + 1);
            arg = arg.substr(0, equals);
        }
        auto value = [&]() -> std::string {
            if (inline_value) return *inline_value;
            if (i + 1 >= args.size()) throw OptionsError(arg + " needs a value");
            return args[++i];
        };
        auto flag = [&] {
            if (inline_value) throw OptionsError(arg + " takes no value");
        };
        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--settings") {
            options.settings_file = value();
        } else if (arg == "--host-profile") {
            options.host_profile_file = value();
        } else if (arg == "--host") {
            const std::string kind = value();
            if (kind == "desktop") options.host = HostKind::Desktop;
            else if (kind == "java") options.host = HostKind::Java;
            else throw OptionsError("--host must be desktop or java, not \"" + kind + "\"");
        } else if (arg == "--packaged-dir") {
            options.packaged_dir = value();
        } else if (arg == "--data-dir") {
            options.data_dir = value();
        } else if (arg == "--version-name") {
            options.version_name = value();
            if (options.version_name->empty()) throw OptionsError("--version-name must not be empty");
        } else if (arg == "--scene") {
            options.scene_file = value();
        } else if (arg == "--events") {
            options.events_file = value();
        } else if (arg == "--log-switch") {
            const std::string state = value();
            if (state == "on") options.log_switch = true;
            else if (state == "off") options.log_switch = false;
            else throw OptionsError("--log-switch must be on or off, not \"" + state + "\"");
        } else if (arg == "--time-scale") {
            options.time_scale = seconds_value(arg, value());
        } else if (arg == "--unpaced") {
            flag();
            options.unpaced = true;
        } else if (arg == "--headless") {
            flag();
            options.headless = true;
        } else if (arg == "--show-login") {
            flag();
            options.show_login = true;
        } else if (arg == "--host-message") {
            options.host_messages.push_back(host_message_value(value()));
        } else if (arg == "--exit-after-entry") {
            options.exit_after_entry = seconds_value(arg, value());
        } else if (arg == "--timeout") {
            options.timeout = seconds_value(arg, value());
        } else {
            throw OptionsError("unknown option \"" + arg + "\"");
        }
        for (const auto* path : {&options.settings_file, &options.host_profile_file, &options.packaged_dir,
                                 &options.data_dir, &options.scene_file, &options.events_file})
            if (*path && (*path)->empty()) throw OptionsError(arg + " needs a non-empty path");
    }
    return options;
}

}  // namespace runner
