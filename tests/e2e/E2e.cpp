/*
 * Builds the temporary deployment a test needs and runs the game runner in it, returning exit
 * status, events and error output together. The calls depend on each other: nginx comes up first
 * when the game server is to announce its address, and the settings are written last because they
 * hold the game server's address. Runs of one test share the data folder, the events file and the
 * error file, so a second run starts from what the first stored.
 */
#include "E2e.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "game/launch/DeploymentSettings.h"
#include "host/HostCipher.h"
#include "host/HostProfile.h"

namespace e2e {

std::optional<std::string> run_to_end(const std::vector<std::string>& argv, double timeout, int* status) {
    testing_support::TempDir dir;
    Process process;
    process.start(argv, dir.path() / "out", dir.path() / "err");
    auto code = process.wait(timeout);
    if (!code) {
        ADD_FAILURE() << argv[0] << " did not finish within " << timeout << " s";
        return std::nullopt;
    }
    // Written only when the program finished, so a caller that starts with -1 can tell the two
    // apart.
    if (status) *status = *code;
    return read_text(dir.path() / "out") + read_text(dir.path() / "err");
}

std::vector<Json> read_events(const fs::path& file) { return Events::read(file, false).lines; }

void E2eTest::SetUp() {
    // One file from each of the three published folders stands for the whole; when one is missing
    // the test is skipped before its body runs.
    if (!fs::exists(examples() / "deploy" / "settings.template.json") ||
        !fs::exists(examples() / "packaged" / "VersionFile" / "Version.txt") ||
        !fs::exists(examples() / "server" / "Version.txt"))
        GTEST_SKIP() << "the sample game is not published in " << examples() << " (build examples_published)";
}

void E2eTest::TearDown() {
    if (m_game_server) m_game_server->stop();
    m_nginx.stop();
}

std::string E2eTest::packaged_version() {
    std::string text = read_text(examples() / "packaged" / "VersionFile" / "Version.txt");
    std::string first = text.substr(0, text.find_first_of("\r\n"));
    // The value after the first comma: "version,1.2" gives 1.2. Without a comma npos + 1 wraps to
    // 0 and the whole line is returned.
    return first.substr(first.find(',') + 1);
}

void E2eTest::start_game_server(const std::string& resource_url, const std::string& static_dir, int ecp,
                                const std::string& cipher_profile) {
    // The salt the settings carry; the address is filled in once the server has its port.
    const std::string template_text = read_text(examples() / "deploy" / "settings.template.json");
    // Only the salt is taken from these settings, so the address merely has to parse.
    auto settings =
        DeploymentSettings::parse(replace_all(template_text, "__GAME_SERVER__", "http://127.0.0.1:1"), "settings");
    devserver::Options options;
    options.request_salt = settings.request_salt;
    options.resource_url = resource_url;
    options.static_dir = static_dir;
    options.ecp = ecp;
    if (!cipher_profile.empty()) {
        auto cipher = std::make_shared<host::HostCipher>(host::HostProfile::load(cipher_profile));
        // The lambda holds the cipher by shared pointer, which keeps it alive as long as the
        // function itself and lets the function object be copied.
        options.encipher = [cipher](const std::string& plain) { return cipher->encipher(plain); };
    }
    m_game_server = std::make_unique<devserver::DevServer>(std::move(options));
    m_game_server->start();
}

bool E2eTest::start_nginx(const fs::path& server) {
    const fs::path root = m_dir.path() / "www";
    fs::create_directories(root);
    // A relative link target would be resolved from the www folder, so the path is made absolute
    // first.
    fs::create_directory_symlink(fs::absolute(server), root / "server");
    fs::create_directory_symlink(examples() / "server_async", root / "server_async");
    return m_nginx.start(root);
}

fs::path E2eTest::same_version_folder() {
    const fs::path folder = m_dir.path() / "same-version";
    int status = -1;
    auto out = run_to_end({E2E_PUBLISH_TOOL, "lists", "--resources", (examples() / "packaged" / "Android").string(),
                           "--version", packaged_version(), "--server-out", folder.string(), "--list-key",
                           (examples() / "keys" / "list-signing.pem").string()},
                          60, &status);
    EXPECT_EQ(status, 0) << out.value_or("");
    return folder;
}

void E2eTest::write_settings(const std::string& template_name) {
    ASSERT_TRUE(m_game_server) << "start the game server first";
    const std::string text = read_text(examples() / "deploy" / template_name);
    write_text(settings_file(), replace_all(text, "__GAME_SERVER__", m_game_server->base_url()));
    fs::permissions(settings_file(), fs::perms::owner_read | fs::perms::owner_write);
}

// A profile name that is an absolute path is used as it stands, because joining replaces the
// sample folder with it.
std::vector<std::string> E2eTest::base_args(const std::string& profile_name) const {
    return {runner(),
            "--headless",
            "--unpaced",
            "--settings",
            settings_file().string(),
            "--data-dir",
            data().string(),
            "--events",
            events_file().string(),
            "--host-profile",
            profile(profile_name).string()};
}

RunResult E2eTest::run(const std::vector<std::string>& args, double timeout, const std::vector<std::string>& env,
                       const fs::path& dir) {
    RunResult result;
    Process process;
    process.set_dir(dir);
    // Standard output gets a numbered file per run (runner-1.out, runner-2.out), while events and
    // errors go to the same paths each time.
    ++m_runs;
    process.start(args, m_dir.path() / ("runner-" + std::to_string(m_runs) + ".out"), err_file(), env);
    auto status = process.wait(timeout);
    if (!status) {
        ADD_FAILURE() << "the runner did not end within " << timeout << " s";
        process.kill(SIGKILL);
        status = process.wait(10);
    }
    result.status = status.value_or(-1);
    result.events.lines = read_events(events_file());
    result.err = read_text(err_file());
    return result;
}

RunResult E2eTest::run_until_logged(const std::vector<std::string>& args, const std::string& part,
                                    const std::vector<std::string>& env) {
    Process process;
    ++m_runs;
    process.start(args, m_dir.path() / ("runner-" + std::to_string(m_runs) + ".out"), err_file(), env);
    // Bounded for a hang only: the run's own limits end it before this.
    std::optional<int> status;
    // 18000 waits of 0.01 s are about 180 s, plus the reading. The wait is also the pause between
    // looks at the events file, and a child that ends by itself stops the loop.
    for (int i = 0; i < 18000 && !(status = process.wait(0.01)); ++i)
        if (Events::read(events_file()).logged_containing(part)) break;
    // SIGTERM lets the runner close down in order and write its last events; SIGKILL below is for
    // one that does not stop.
    if (!status) {
        process.kill(SIGTERM);
        status = process.wait(30);
    }
    if (!status) {
        ADD_FAILURE() << "the runner did not stop";
        process.kill(SIGKILL);
        status = process.wait(10);
    }
    RunResult result;
    result.status = status.value_or(-1);
    result.events.lines = read_events(events_file());
    result.err = read_text(err_file());
    return result;
}

// Gives the environment only; callers add the --host argument themselves.
std::vector<std::string> E2eTest::host_env(const std::string& host) {
    if (host != "java") return {};
    // The JVM handles SIGSEGV itself; a sanitizer build must leave that signal to it.
    return {"ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1:abort_on_error=1"};
}

}  // namespace e2e
