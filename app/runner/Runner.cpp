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
#include "engine/fs/Files.h"
#include "engine/http/CurlHttpClient.h"
#include "engine/java/JavaBridge.h"
#include "engine/log/Log.h"
#include "engine/prefs/Prefs.h"
#include "engine/scene/SceneObject.h"
#include "engine/settings/Settings.h"
#include "game/GameComponents.h"
#include "game/launch/ConsoleToScreen.h"
#include "game/launch/Debug.h"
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

// What the frame loop watches: the hand-over and the reasons to stop.
struct LoopState {
    double start = 0;                 // monotonic seconds when the runner began
    bool handed_over = false;
    double hand_over_at = 0;          // monotonic seconds
    double hand_over_real = 0;        // engine real time, for the screen
    bool quit_key = false;
    std::string reason;               // why the loop stopped (besides the app quitting)
    std::string note;                 // the last key's effect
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

}  // namespace

int run(const Options& options) {
    const double started = monotonic_seconds();
    // Deployment settings; folders and the version name given on the command line win.
    engine::Settings settings;
    const std::string origin = options.settings_file.value_or("the default settings");
    try {
        if (options.settings_file) settings = engine::Settings::load(*options.settings_file);
        if (options.packaged_dir) settings.packaged_dir = *options.packaged_dir;
        if (options.data_dir) settings.data_dir = *options.data_dir;
        if (options.version_name) settings.version_name = *options.version_name;
        settings.packaged_dir = absolute_folder(settings.packaged_dir);
        settings.data_dir = absolute_folder(settings.data_dir);
        settings.validate(origin);
    } catch (const engine::SettingsError& error) {
        return fail(kExitUsage, error.what());
    }
    if (is_address(settings.data_dir)) return fail(kExitUsage, "the data folder must be a folder, not an address: " + settings.data_dir);

    host::HostProfile profile;
    if (options.host_profile_file) {
        try {
            profile = host::HostProfile::load(*options.host_profile_file);
        } catch (const std::exception& error) {
            return fail(kExitUsage, std::string("host profile: ") + error.what());
        }
    }
    const std::string scene_file = options.scene_file.value_or(default_scene_file());
    if (!engine::files::is_file(scene_file)) return fail(kExitUsage, "no first scene at " + scene_file);

    GameDefine::configure(settings);

    const bool want_screen = !options.headless && Terminal::output_is_terminal();
    auto recent_log = std::make_shared<RecentLogSink>(kScreenLogLines);
    std::shared_ptr<engine::LogSink> console_log;
    if (want_screen) console_log = recent_log;
    else console_log = std::make_shared<engine::StderrSink>();
    engine::Log::add_sink(console_log);

    engine::EngineOptions engine_options;
    engine_options.pacing = options.unpaced ? engine::Pacing::Unpaced : engine::Pacing::Paced;
    engine_options.time_source = std::make_shared<engine::SteadyTimeSource>();
    engine::CurlHttpOptions http_options;
    http_options.time_source = engine_options.time_source;
    http_options.connect_timeout_seconds = settings.http_connect_timeout_seconds;
    http_options.stall_bytes = static_cast<std::uint64_t>(settings.http_stall_bytes);
    http_options.stall_seconds = settings.http_stall_seconds;
    engine_options.http = engine::make_curl_http_client(std::move(http_options));
    auto engine = std::make_unique<engine::Engine>(std::move(engine_options));
    auto& app = engine->app();
    app.packaged_data_path = settings.packaged_dir;
    app.writable_data_path = settings.data_dir;
    app.data_path = settings.packaged_dir;
    app.version_name = settings.version_name;

    // The data folder and everything written in it are the app's own: owner-only folders and
    // files, as the preferences are.
    ::umask(077);
    try {
        engine::files::create_directories(settings.data_dir);
    } catch (const std::exception& error) {
        return fail(kExitUsage, "cannot make the data folder " + settings.data_dir + ": " + error.what());
    }
    DownloadConfig::downLoadPath = settings.data_dir;

    std::shared_ptr<engine::PreferencesStore> prefs;
    try {
        prefs = engine::open_sqlite_preferences_recovering(settings.data_dir + "/" + engine::Prefs::kFileName);
    } catch (const std::exception& error) {
        return fail(kExitFailure, std::string("preferences: ") + error.what());
    }
    engine::Prefs::use(prefs);

    std::shared_ptr<engine::JavaBridge> bridge;
    try {
        bridge = options.host == HostKind::Java ? host::make_java_host(profile) : host::make_desktop_host(profile);
    } catch (const std::exception& error) {
        engine::Prefs::use(nullptr);
        return fail(kExitFailure, std::string("cannot start the host: ") + error.what());
    }
    engine::JavaBridge::use(bridge);
    // After the JVM: it installs handlers of its own for the stop signals.
    install_signal_handlers(options.host == HostKind::Desktop);

    RegisterGameComponents();
    ConsoleToScreen::RegisterStartupHook();

    auto events_log = std::make_shared<EventsLogSink>();
    if (options.events_file) {
        try {
            engine::EventsFile::open(*options.events_file);
        } catch (const std::exception& error) {
            engine::JavaBridge::use(nullptr);
            engine::Prefs::use(nullptr);
            return fail(kExitUsage, error.what());
        }
        engine::EventsFile::write({{"kind", "runner_start"}, {"monotonic", monotonic_seconds()}});
        engine::Log::add_sink(events_log);
    }

    LoopState loop;
    loop.start = started;
    engine->http().add_finished_observer([](const engine::HttpRequest& request) {
        if (engine::EventsFile::is_open()) write_http_event(request);
    });
    engine::Scene& scene = engine->scene();
    scene.add_instantiation_observer([&loop, &scene, &engine](engine::SceneObject& object) {
        // The first scene's own objects are not copies the game asked for.
        if (!scene.first_scene_loaded()) return;
        if (engine::EventsFile::is_open()) write_object_created_event(object);
        if (!loop.handed_over && is_entry(object)) {
            loop.handed_over = true;
            loop.hand_over_at = monotonic_seconds();
            loop.hand_over_real = engine->clock().real_time_since_startup();
            engine::EventsFile::write({{"kind", "hand_over"}, {"path", object.path()}, {"monotonic", loop.hand_over_at}});
        }
    });
    if (options.time_scale) engine->clock().set_time_scale(static_cast<float>(*options.time_scale));

    Terminal terminal;
    LoadingScreen screen;
    std::optional<ScreenDriver> driver;
    if (want_screen && terminal.enter()) driver.emplace(terminal, screen, loop, recent_log);

    int status = kExitFailure;
    try {
        scene.load_file(scene_file);
        // The switch is the game code's: it can set it once the first scene has loaded and
        // its start-up hook has run, never before.
        Debug::EnableLog = options.log_switch;
        screen.attach(scene);
        if (options.show_login) show_login(scene, loop);
        for (const auto& message : options.host_messages) {
            engine::CallbackMessage callback{"KWTorvaManager", message.name, message.text};
            if (message.seconds <= 0) engine->messages().post(callback);
            else engine->scheduler().call_later_real(message.seconds, [&engine, callback] { engine->messages().post(callback); });
        }
        if (driver) {
            engine->add_frame_hook([&] { driver->frame(*engine); });
            driver->draw(*engine);
        }

        engine->run([&] {
            const double now = monotonic_seconds();
            if (stop_signal() != 0) loop.reason = "signal";
            else if (loop.quit_key) loop.reason = "key";
            else if (loop.handed_over && options.exit_after_entry && now - loop.hand_over_at >= *options.exit_after_entry)
                loop.reason = "exit_after_entry";
            else if (!loop.handed_over && options.timeout && now - loop.start >= *options.timeout) loop.reason = "timeout";
            return !loop.reason.empty();
        });

        if (engine->app().quit_requested()) {
            engine::EventsFile::write({{"kind", "quit"}});
            loop.reason = "quit";
            status = loop.handed_over ? kExitHandedOver : kExitQuit;
        } else if (loop.reason == "timeout") {
            status = kExitTimeout;
        } else {
            status = loop.handed_over ? kExitHandedOver : kExitFailure;
        }
    } catch (const std::exception& error) {
        loop.reason = "error";
        engine::Log::error(std::string("game-runner: ") + engine::describe_exception(error));
        status = kExitFailure;
    }
    if (driver) driver->draw(*engine);
    terminal.leave();

    const double elapsed = monotonic_seconds() - loop.start;
    if (loop.reason == "timeout")
        std::fprintf(stderr, "game-runner: no hand-over within %.1f s; start-up is still on the loading screen\n", elapsed);
    else if (loop.reason == "quit" && !loop.handed_over)
        std::fprintf(stderr, "game-runner: the app quit before the hand-over\n");
    else if (loop.reason == "signal" || loop.reason == "key")
        std::fprintf(stderr, "game-runner: stopped %s\n", loop.handed_over ? "after the hand-over" : "before the hand-over");
    else if (loop.reason == "error")
        std::fprintf(stderr, "game-runner: start-up failed; see the log above\n");
    if (want_screen) {
        for (const auto& line : recent_log->lines()) std::fprintf(stderr, "  %s\n", line.c_str());
        if (loop.handed_over)
            std::fprintf(stderr, "game-runner: handed over to the game %.2f s after start\n", loop.hand_over_at - loop.start);
    }
    // The exit line is the file's last: what the teardown logs goes to the console only.
    engine::EventsFile::write({{"kind", "exit"}, {"status", status}, {"reason", loop.reason}});
    engine::Log::remove_sink(events_log);
    engine::EventsFile::close();

    // The scene goes first (its components may still call the host), then the host and the store.
    engine.reset();
    engine::JavaBridge::use(nullptr);
    engine::Prefs::use(nullptr);
    engine::Log::remove_sink(console_log);
    return status;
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
