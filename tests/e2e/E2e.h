#pragma once
// End-to-end runs of build/bin/game-runner: a temporary deployment (settings with the game
// server's address, a data folder, an events file), the development server in this process as
// the game server, nginx or the development server as the resource server, and the sample
// game's published folders from <build>/examples. Every wait is bounded.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ChildProcess.h"
#include "support/EventsFile.h"
#include "support/Nginx.h"
#include "support/TestPaths.h"
#include "support/TextFiles.h"
#include "tools/devserver/DevServer.h"

namespace e2e {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A program run as a child process in a process group of its own, its output going to files.
using Process = testing_support::ChildProcess;

// Runs a program to its end (killed, and a failure, after `timeout` seconds); its standard
// output, or nothing when it did not finish.
std::optional<std::string> run_to_end(const std::vector<std::string>& argv, double timeout, int* status = nullptr);

using testing_support::read_text;
using testing_support::replace_all;
using testing_support::write_text;
// Lines of the events file, parsed; a line that is not JSON fails the test.
std::vector<Json> read_events(const fs::path& file);

using Events = testing_support::Events;

// What one run of the runner left behind.
struct RunResult {
    int status = -1;
    Events events;
    std::string err;
};

class E2eTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    static fs::path examples() { return fs::path(TORVA_BINARY_DIR) / "examples"; }
    static std::string runner() { return E2E_GAME_RUNNER; }
    static fs::path profile(const std::string& name) { return examples() / "deploy" / "host-profiles" / name; }
    // The version line's value of the packaged list.
    static std::string packaged_version();

    // The game server: the development server's version check, announcing `resource_url`
    // (empty: its own static files of `static_dir` under "/res/").
    void start_game_server(const std::string& resource_url, const std::string& static_dir = {}, int ecp = 0,
                           const std::string& cipher_profile = {});
    // nginx serving `server` as "/server/" and the sample's on-demand folder beside it as
    // "/server_async/", where the client looks for it; false when nginx is missing.
    bool start_nginx(const fs::path& server);
    std::string nginx_url() const { return m_nginx.base_url() + "/server/"; }
    // A resource server folder whose list has the packaged version: nothing to download.
    fs::path same_version_folder();

    // Writes the settings from a template of the sample deployment with the game server's address.
    void write_settings(const std::string& template_name = "settings.template.json");

    // Arguments every run gets: --headless --unpaced --settings --data-dir --events.
    std::vector<std::string> base_args(const std::string& profile_name) const;
    // `dir`: the folder it runs in (empty: this process's).
    RunResult run(const std::vector<std::string>& args, double timeout = 120, const std::vector<std::string>& env = {},
                  const fs::path& dir = {});
    // A run that goes on after the hand-over until a log line containing `part` came, then is
    // stopped (a stop after the hand-over ends with status 0). `args` bound the run itself
    // (--timeout, --exit-after-entry): a run that never logs the line ends by them.
    RunResult run_until_logged(const std::vector<std::string>& args, const std::string& part,
                               const std::vector<std::string>& env = {});
    // The arguments and environment for a host kind ("desktop" or "java").
    static std::vector<std::string> host_env(const std::string& host);

    fs::path data() const { return m_dir.path() / "data"; }
    fs::path events_file() const { return m_dir.path() / "events.jsonl"; }
    fs::path err_file() const { return m_dir.path() / "runner.err"; }
    fs::path settings_file() const { return m_dir.path() / "settings.json"; }

    testing_support::TempDir m_dir;
    std::unique_ptr<devserver::DevServer> m_game_server;
    testing_support::Nginx m_nginx;
    int m_runs = 0;
};

}  // namespace e2e
