#include "app/runner/Runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/runner/Events.h"
#include "app/runner/LoadingScreen.h"
#include "app/runner/Terminal.h"
#include "engine/core/Engine.h"
#include "engine/core/Errors.h"
#include "engine/core/EventsFile.h"
#include "engine/core/Platform.h"
#include "engine/fs/CryptoWarmUp.h"
#include "engine/fs/Files.h"
#include "engine/http/LoadingHttpClient.h"
#include "engine/java/JavaBridge.h"
#include "engine/log/Log.h"
#include "engine/prefs/BackgroundPreferences.h"
#include "engine/prefs/Prefs.h"
#include "engine/scene/SceneObject.h"
#include "game/GameComponents.h"
#include "game/launch/ConsoleToScreen.h"
#include "game/launch/Debug.h"
#include "game/launch/DeploymentSettings.h"
#include "game/launch/DownloadConfig.h"
#include "game/launch/GameDefine.h"
#include "game/launch/Launcher.h"
#include "game/launch/Loading.h"
#include "host/HostFactory.h"
#include "host/HostProfile.h"

namespace runner {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEntryName = "GameEntry";
constexpr std::size_t kScreenLogLines = 6;
constexpr double kScreenInterval = 1.0 / 60.0;  // unpaced loops still draw at most this often

int fail(int status, const std::string& message) {
    std::fprintf(stderr, "game-runner: %s\n", message.c_str());
    return status;
}

bool is_address(const std::string& path) { return path.find("://") != std::string::npos; }

// Absolute and without a trailing "/" ("data/" and "." included), so paths built on it as
// folder + "/" + name have no empty segment. The root stays "/".
std::string absolute_folder(const std::string& path) {
    if (is_address(path)) return path;
    std::error_code ignored;
    auto absolute = fs::absolute(path, ignored);
    std::string folder = absolute.empty() ? path : absolute.lexically_normal().string();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

std::string default_scene_file() {
    std::error_code error;
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (error) return "share/first_scene.json";
    return (exe.parent_path().parent_path() / "share" / "first_scene.json").string();
}

// Why the frame loop stopped.
enum class StopReason { None, Signal, Key, ExitAfterEntry, Timeout, Quit, Error };

// The reason as the events file's exit line names it.
const char* stop_reason_name(StopReason reason) {
    switch (reason) {
        case StopReason::None:
            return "";
        case StopReason::Signal:
            return "signal";
        case StopReason::Key:
            return "key";
        case StopReason::ExitAfterEntry:
            return "exit_after_entry";
        case StopReason::Timeout:
            return "timeout";
        case StopReason::Quit:
            return "quit";
        case StopReason::Error:
            return "error";
    }
    return "";
}

// What the frame loop watches: the hand-over and the reasons to stop.
struct LoopState {
    double start = 0;  // monotonic seconds when the runner began
    bool handed_over = false;
    double hand_over_at = 0;    // monotonic seconds
    double hand_over_real = 0;  // engine real time, for the screen
    bool quit_key = false;
    std::string note;  // the last key's effect
};

// Whether an object is the entry object: "GameEntry" directly under the launcher's object.
bool is_entry(const engine::SceneObject& object) {
    if (object.name() != kEntryName) return false;
    const engine::SceneObject* parent = object.parent();
    return parent && parent->get_component<Launcher>() != nullptr;
}

// Draws the loading screen in the terminal and turns keys into presses.
class ScreenDriver {
public:
    ScreenDriver(Terminal& terminal, LoadingScreen& screen, LoopState& loop, std::shared_ptr<RecentLogSink> log)
        : m_terminal(terminal), m_screen(screen), m_loop(loop), m_log(std::move(log)) {}

    void frame(engine::Engine& engine) {
        for (char key : m_terminal.read_keys()) {
            std::string what;
            auto action = m_screen.press(key, what);
            if (action == LoadingScreen::KeyAction::Quit) m_loop.quit_key = true;
            if (action != LoadingScreen::KeyAction::None) m_loop.note = what;
        }
        const double now = monotonic_seconds();
        if (now - m_last_draw < kScreenInterval && !m_loop.quit_key) return;
        m_last_draw = now;
        draw(engine);
    }

    void draw(engine::Engine& engine) {
        auto& clock = engine.clock();
        ScreenStatus status;
        status.frame = clock.frame_count();
        status.real_seconds = clock.real_time_since_startup();
        status.game_seconds = clock.game_time();
        status.time_scale = clock.time_scale();
        status.handed_over = m_loop.handed_over;
        status.hand_over_seconds = m_loop.hand_over_real;
        status.keyboard = isatty(STDIN_FILENO) == 1;
        status.note = m_loop.note;
        status.log_lines = m_log->lines();
        const int columns = m_terminal.columns();
        const int rows = m_terminal.rows();
        auto lines = m_screen.render(status, columns - 1);
        if (static_cast<int>(lines.size()) > rows) lines.resize(static_cast<std::size_t>(rows));

        std::string frame = "\x1b[H";
        for (std::size_t i = 0; i < lines.size(); ++i) {
            frame += lines[i];
            frame += "\x1b[K";
            if (i + 1 < lines.size()) frame += "\r\n";
        }
        frame += "\x1b[J";
        const bool resized = columns != m_columns || rows != m_rows;
        if (frame == m_previous && !resized && !m_terminal.take_redraw_request()) return;
        if (resized) frame = "\x1b[2J" + frame;
        m_columns = columns;
        m_rows = rows;
        m_terminal.write(frame);
        m_previous = std::move(frame);
    }

private:
    Terminal& m_terminal;
    LoadingScreen& m_screen;
    LoopState& m_loop;
    std::shared_ptr<RecentLogSink> m_log;
    std::string m_previous;
    double m_last_draw = 0;
    int m_columns = 0;
    int m_rows = 0;
};

// The login root as the game code would show it, for trying the agreement flow by hand.
void show_login(engine::Scene& scene, LoopState& loop) {
    Loading* loading = nullptr;
    for (auto* root : scene.roots()) {
        if (auto* found = root->find("Canvas/Loading")) loading = found->get_component<Loading>();
        if (loading) break;
    }
    if (!loading) {
        engine::Log::warning("game-runner: --show-login: the scene has no loading screen");
        return;
    }
    auto callback = [&loop](const char* name) {
        return [&loop, name] {
            loop.note = std::string(name) + " callback ran";
            engine::EventsFile::write({{"kind", "login_callback"}, {"name", name}});
        };
    };
    loading->ShowWxRoot(callback("register"), callback("wx"), true);
}

// A start-up that cannot go on: the exit status and the line that says why.
struct StartFailure {
    int status;
    std::string message;
};

// What the options and the files they name come to, before anything is installed.
struct Config {
    DeploymentSettings settings;
    host::HostProfile profile;
    std::string scene_file;
    bool want_screen = false;
};

// One run: what the loop saw, the screen's log and what the run installed (declared last, so
// the engine goes before what its observers point to).
struct Session {
    // First, so that it goes last: the crypto library made ready while the run waits for the
    // host's answer and the agreement delay (the first digest would pay for it otherwise).
    std::optional<engine::CryptoWarmUp> crypto;
    LoopState loop;
    std::shared_ptr<RecentLogSink> recent_log = std::make_shared<RecentLogSink>(kScreenLogLines);
    std::shared_ptr<engine::BackgroundPreferences> preferences;
    bool preferences_checked = false;
    engine::Platform platform;
};

// True (once, with an error line) when the preferences could not be opened: the run cannot go
// on without them. Never waits for the open.
bool preferences_failed(Session& session) {
    if (session.preferences_checked || !session.preferences || !session.preferences->ready()) return false;
    session.preferences_checked = true;
    const std::exception_ptr failure = session.preferences->failure();
    if (!failure) return false;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        engine::Log::error(std::string("game-runner: preferences: ") + error.what());
    } catch (...) {
        engine::Log::error("game-runner: preferences: the open failed");
    }
    return true;
}

// Deployment settings (folders and the version name given on the command line win), the host
// profile and the first scene. Throws StartFailure.
Config configure(const Options& options) {
    Config config;
    auto& settings = config.settings;
    const std::string origin = options.settings_file.value_or("the default settings");
    try {
        if (options.settings_file) settings = DeploymentSettings::load(*options.settings_file);
        if (options.packaged_dir) settings.packaged_dir = *options.packaged_dir;
        if (options.data_dir) settings.data_dir = *options.data_dir;
        if (options.version_name) settings.version_name = *options.version_name;
        settings.packaged_dir = absolute_folder(settings.packaged_dir);
        settings.data_dir = absolute_folder(settings.data_dir);
        settings.validate(origin);
    } catch (const DeploymentSettingsError& error) {
        throw StartFailure{kExitUsage, error.what()};
    }
    if (is_address(settings.data_dir))
        throw StartFailure{kExitUsage, "the data folder must be a folder, not an address: " + settings.data_dir};

    if (options.host_profile_file) {
        try {
            config.profile = host::HostProfile::load(*options.host_profile_file);
        } catch (const std::exception& error) {
            throw StartFailure{kExitUsage, std::string("host profile: ") + error.what()};
        }
    }
    config.scene_file = options.scene_file.value_or(default_scene_file());
    if (!engine::files::is_file(config.scene_file))
        throw StartFailure{kExitUsage, "no first scene at " + config.scene_file};
    config.want_screen = !options.headless && Terminal::output_is_terminal();
    return config;
}

// The engine with the app's folders and version name, on the steady clock.
engine::Engine& start_engine(const Options& options, const DeploymentSettings& settings, engine::Platform& platform) {
    engine::EngineOptions engine_options;
    engine_options.pacing = options.unpaced ? engine::Pacing::Unpaced : engine::Pacing::Paced;
    engine_options.time_source = std::make_shared<engine::SteadyTimeSource>();
    engine::CurlHttpOptions http_options;
    http_options.time_source = engine_options.time_source;
    http_options.connect_timeout_seconds = settings.http_connect_timeout_seconds;
    http_options.stall_bytes = static_cast<std::uint64_t>(settings.http_stall_bytes);
    http_options.stall_seconds = settings.http_stall_seconds;
    // libcurl and its libraries load on a thread of their own while the first frames run: the
    // first request comes after the host's answer and the agreement delay.
    engine_options.http = engine::make_loading_curl_http_client(std::move(http_options));
    auto& engine = platform.start_engine(std::move(engine_options));
    auto& app = engine.app();
    app.packaged_data_path = settings.packaged_dir;
    app.writable_data_path = settings.data_dir;
    app.data_path = settings.packaged_dir;
    app.version_name = settings.version_name;
    return engine;
}

// The data folder, the preferences in it and the host. Throws StartFailure.
void install_services(const Options& options, const Config& config, Session& session) {
    engine::Platform& platform = session.platform;
    const std::string& data_dir = config.settings.data_dir;
    // The data folder and everything written in it are the app's own: owner-only folders and
    // files, as the preferences are.
    ::umask(077);
    try {
        engine::files::create_directories(data_dir);
    } catch (const std::exception& error) {
        throw StartFailure{kExitUsage, "cannot make the data folder " + data_dir + ": " + error.what()};
    }
    DownloadConfig::downLoadPath = data_dir;

    // Opened (a fresh file set up and synced, an old one checked) on a thread of its own: the
    // first use comes with the version check, long after the first frames. The frame loop stops
    // the run when the open fails (preferences_failed).
    session.preferences =
        std::make_shared<engine::BackgroundPreferences>([path = data_dir + "/" + engine::Prefs::kFileName] {
            return engine::open_sqlite_preferences_recovering(path);
        });
    platform.use_preferences(session.preferences);
    try {
        platform.use_java_bridge(options.host == HostKind::Java ? host::make_java_host(config.profile)
                                                                : host::make_desktop_host(config.profile));
    } catch (const std::exception& error) {
        throw StartFailure{kExitFailure, std::string("cannot start the host: ") + error.what()};
    }
    // After the JVM: it installs handlers of its own for the stop signals.
    install_signal_handlers(options.host == HostKind::Desktop);
}

// Opens the events file with its first line, then sends it the engine log. Throws StartFailure.
void open_events(const std::string& path, engine::Platform& platform) {
    try {
        platform.open_events_file(path);
    } catch (const std::exception& error) {
        throw StartFailure{kExitUsage, error.what()};
    }
    engine::EventsFile::write({{"kind", "runner_start"}, {"monotonic", monotonic_seconds()}});
    platform.add_events_log_sink(std::make_shared<EventsLogSink>());
}

// The events file's observers: finished requests, copies of templates and the hand-over.
void observe(engine::Engine& engine, LoopState& loop) {
    engine.http().add_finished_observer([](const engine::HttpRequest& request) {
        if (engine::EventsFile::is_open()) write_http_event(request);
    });
    engine::Scene& scene = engine.scene();
    scene.add_instantiation_observer([&loop, &scene, &engine](engine::SceneObject& object) {
        // The first scene's own objects are not copies the game asked for.
        if (!scene.first_scene_loaded()) return;
        if (engine::EventsFile::is_open()) write_object_created_event(object);
        if (!loop.handed_over && is_entry(object)) {
            loop.handed_over = true;
            loop.hand_over_at = monotonic_seconds();
            loop.hand_over_real = engine.clock().real_time_since_startup();
            engine::EventsFile::write(
                {{"kind", "hand_over"}, {"path", object.path()}, {"monotonic", loop.hand_over_at}});
        }
    });
}

// Installs what the run needs, in this order: the console log, the engine, the data folder,
// the preferences, the host, the component types and the events file. Throws StartFailure.
engine::Engine& open_session(const Options& options, const Config& config, Session& session) {
    GameDefine::configure(config.settings);
    auto& platform = session.platform;
    if (config.want_screen) platform.add_log_sink(session.recent_log);
    else platform.add_log_sink(std::make_shared<engine::StderrSink>());
    auto& engine = start_engine(options, config.settings, platform);
    install_services(options, config, session);
    RegisterGameComponents();
    ConsoleToScreen::RegisterStartupHook();
    if (options.events_file) open_events(*options.events_file, platform);
    observe(engine, session.loop);
    if (options.time_scale) engine.clock().set_time_scale(static_cast<float>(*options.time_scale));
    return engine;
}

// Why the loop should stop now, or None.
StopReason stop_reason(const Options& options, const LoopState& loop) {
    const double now = monotonic_seconds();
    if (stop_signal() != 0) return StopReason::Signal;
    if (loop.quit_key) return StopReason::Key;
    if (loop.handed_over && options.exit_after_entry && now - loop.hand_over_at >= *options.exit_after_entry)
        return StopReason::ExitAfterEntry;
    if (!loop.handed_over && options.timeout && now - loop.start >= *options.timeout) return StopReason::Timeout;
    return StopReason::None;
}

// Loads the first scene and runs frames, drawing the screen when there is one, until the app
// quits or a reason to stop comes up; returns why it stopped.
StopReason run_loop(const Options& options, const Config& config, engine::Engine& engine, Session& session) {
    LoopState& loop = session.loop;
    Terminal terminal;
    LoadingScreen screen;
    std::optional<ScreenDriver> driver;
    if (config.want_screen && terminal.enter()) driver.emplace(terminal, screen, loop, session.recent_log);

    engine::Scene& scene = engine.scene();
    StopReason reason = StopReason::None;
    try {
        scene.load_file(config.scene_file);
        // The switch is the game code's: it can set it once the first scene has loaded and
        // its start-up hook has run, never before.
        Debug::EnableLog = options.log_switch;
        screen.attach(scene);
        // The start-up's background work begins with the first frame, once the runner's own start
        // is over: begun earlier, on a machine with few cores it took a core from that start.
        engine.add_frame_hook([&session] {
            if (session.crypto) return;
            session.crypto.emplace();
            if (session.preferences) session.preferences->start();
        });
        if (options.show_login) show_login(scene, loop);
        for (const auto& message : options.host_messages) {
            engine::CallbackMessage callback{"KWTorvaManager", message.name, message.text};
            if (message.seconds <= 0) engine.messages().post(callback);
            else
                engine.scheduler().call_later_real(message.seconds,
                                                   [&engine, callback] { engine.messages().post(callback); });
        }
        if (driver) {
            engine.add_frame_hook([&] { driver->frame(engine); });
            driver->draw(engine);
        }

        engine.run([&] {
            if (preferences_failed(session)) {
                reason = StopReason::Error;
                return true;
            }
            reason = stop_reason(options, loop);
            return reason != StopReason::None;
        });

        if (engine.app().quit_requested()) {
            engine::EventsFile::write({{"kind", "quit"}});
            reason = StopReason::Quit;
        }
    } catch (const std::exception& error) {
        reason = StopReason::Error;
        engine::Log::error(std::string("game-runner: ") + engine::describe_exception(error));
    }
    if (driver) driver->draw(engine);
    terminal.leave();
    return reason;
}

int exit_status(StopReason reason, const LoopState& loop) {
    switch (reason) {
        case StopReason::Quit:
            return loop.handed_over ? kExitHandedOver : kExitQuit;
        case StopReason::Timeout:
            return kExitTimeout;
        case StopReason::Error:
            return kExitFailure;
        default:
            return loop.handed_over ? kExitHandedOver : kExitFailure;
    }
}

// Says how the run ended, writes the events file's last line and closes it; returns the exit
// status.
int report(StopReason reason, const Config& config, Session& session) {
    const LoopState& loop = session.loop;
    const int status = exit_status(reason, loop);
    const double elapsed = monotonic_seconds() - loop.start;
    switch (reason) {
        case StopReason::Timeout:
            std::fprintf(stderr, "game-runner: no hand-over within %.1f s; start-up is still on the loading screen\n",
                         elapsed);
            break;
        case StopReason::Quit:
            if (!loop.handed_over) std::fprintf(stderr, "game-runner: the app quit before the hand-over\n");
            break;
        case StopReason::Signal:
        case StopReason::Key:
            std::fprintf(stderr, "game-runner: stopped %s\n",
                         loop.handed_over ? "after the hand-over" : "before the hand-over");
            break;
        case StopReason::Error:
            std::fprintf(stderr, "game-runner: start-up failed; see the log above\n");
            break;
        default:
            break;
    }
    if (config.want_screen) {
        for (const auto& line : session.recent_log->lines()) std::fprintf(stderr, "  %s\n", line.c_str());
        if (loop.handed_over)
            std::fprintf(stderr, "game-runner: handed over to the game %.2f s after start\n",
                         loop.hand_over_at - loop.start);
    }
    // The exit line is the file's last: what the teardown logs goes to the console only.
    engine::EventsFile::write({{"kind", "exit"}, {"status", status}, {"reason", stop_reason_name(reason)}});
    session.platform.close_events_file();
    return status;
}

}  // namespace

int run(const Options& options) {
    const double started = monotonic_seconds();
    try {
        const Config config = configure(options);
        // Everything the session installed is taken down when it goes, on every path alike.
        Session session;
        session.loop.start = started;
        engine::Engine& engine = open_session(options, config, session);
        const StopReason reason = run_loop(options, config, engine, session);
        return report(reason, config, session);
    } catch (const StartFailure& failure) {
        return fail(failure.status, failure.message);
    }
}

int main(const std::vector<std::string>& args) {
    Options options;
    try {
        options = parse_options(args);
    } catch (const OptionsError& error) {
        return report_usage_error(error.what());
    }
    if (options.help) {
        std::fputs(usage().c_str(), stdout);
        return kExitHandedOver;
    }
    try {
        return run(options);
    } catch (const std::exception& error) {
        return fail(kExitFailure, engine::describe_exception(error));
    }
}

}  // namespace runner
