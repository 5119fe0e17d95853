#pragma once
// The reliability suite's harness: the real runner started as a user starts it (its own
// process group, output into the suite's log folder), the development server in this process
// as game server and resource server (its fault switches reachable directly), fixture server
// folders published with the publish tool, strict readers of the lists and of the local
// download record, and the checks every scenario shares. Every wait is bounded.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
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

namespace reliability {

namespace fs = std::filesystem;
using Json = nlohmann::json;

fs::path examples();   // <build>/examples
fs::path logs_root();  // <build>/reliability-logs
std::string runner_program();
std::string publish_program();

using testing_support::read_text;
using testing_support::replace_all;
using testing_support::write_text;
std::string md5_hex(const std::string& bytes);
std::string md5_of_file(const fs::path& file);
double now_seconds();

// `size` bytes that do not compress, different for each seed.
std::string incompressible(std::size_t size, unsigned seed);

// One mount made by a test (root or CAP_SYS_ADMIN), removed lazily, so that a busy folder
// cannot keep it, when this goes. Each maker returns false with error() saying why.
class Mount {
public:
    Mount() = default;
    ~Mount() { remove(); }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    bool tmpfs(const fs::path& folder, const std::string& size);
    bool resize(const std::string& size);
    // The folder seen read-only at its own place.
    bool read_only(const fs::path& folder);
    void remove();
    const std::string& error() const { return m_error; }

private:
    bool failed(const char* what);
    fs::path m_folder;
    std::string m_error;
};

// A program run as a child process in a process group of its own, its output going to files.
using Process = testing_support::ChildProcess;

// Runs a program to its end; false (and its output in `output`) when it fails or overruns.
bool run_tool(const std::vector<std::string>& argv, double timeout, std::string* output = nullptr);

// An events file, parsed. After a kill the last line may be cut short: it is left out.
using Events = testing_support::Events;

// A resource list as the publisher writes it (version line, then path,md5[,size]).
struct ListEntry {
    std::string path;
    std::string md5;
    std::int64_t size = 0;
};
struct ResourceList {
    std::string version;
    std::vector<ListEntry> entries;
    std::map<std::string, std::string> md5_by_path;
    std::optional<std::string> md5(const std::string& path) const;
};
ResourceList read_list(const fs::path& file);

// The local download record read strictly: every line ends with a line feed, the first is the
// version line, every other is path,MD5 with 32 lower-case hexadecimal digits, no path twice.
struct Record {
    bool present = false;
    std::string error;  // empty: it parses
    std::string version;
    std::vector<std::pair<std::string, std::string>> entries;
    bool parses() const { return present && error.empty(); }
};
Record read_record(const fs::path& data);

// Files below a folder, relative, sorted; the client's own files are left out on request.
std::vector<std::string> files_below(const fs::path& folder);
// Files the atomic writer leaves when it is stopped mid-write (".<name>.tmp-...").
std::vector<std::string> temporary_files(const fs::path& folder);
bool is_temporary_name(const std::string& relative);
// The staged bytes of a resumable download and their record (".<name>.part", ".<name>.part-of").
bool is_kept_for_resume(const std::string& relative);
bool is_client_own(const std::string& relative);  // version.txt, prefs.sqlite*, async/..., kept bytes

// Waits for a file to appear in one folder (inotify): created with a name starting with
// `prefix`, or renamed to exactly `renamed_to`.
class FolderWatch {
public:
    FolderWatch(const fs::path& folder, std::string created_prefix, std::string renamed_to = {});
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;
    // True when the event came within `seconds`; `on_event` runs at once when it does.
    bool wait(double seconds, const std::function<void()>& on_event);
    bool ok() const { return m_fd >= 0 && m_watch >= 0; }

private:
    int m_fd = -1;
    int m_watch = -1;
    std::string m_prefix;
    std::string m_renamed_to;
};

// The secrets of the example deployment and the suite's own tokens and login codes: none may
// appear in a log line or an events file.
struct Secret {
    std::string what;
    std::string value;
};
std::vector<Secret> known_secrets();
// Login codes and tokens the suite hands to the host and through host messages.
inline constexpr const char* kWechatCode = "wxcode-5e1f0c9a7b3d";
inline constexpr const char* kHsToken = "hstoken-8c2d4e6f1a0b";
inline constexpr const char* kTdId = "tdid-token-3f7a9b1c2d";
inline constexpr const char* kYsdkTicket = "ysdk-ticket-6b0e2f4a9c";
// Where each secret appears below a folder: "file: what" per finding. `lines` counts the lines read.
std::vector<std::string> scan_for_secrets(const fs::path& folder, std::size_t* files = nullptr,
                                          std::size_t* lines = nullptr);

// What one run of the runner left behind.
struct RunResult {
    int status = -1;
    Events events;
    std::string err;
    fs::path events_file;
    // The run was still on the loading screen when the test stopped it (run_until).
    bool stopped_while_waiting() const;
};

// The longest a runner may take to reach what a test waits for: only a hang comes near it.
inline constexpr double kHangSeconds = 120;

// A test with a deployment of its own: a temporary folder (settings, data folder, fixtures),
// a log folder below logs_root() kept after the test, the game server, optionally nginx.
class ReliabilityTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    fs::path work() const { return m_dir.path(); }
    fs::path data() const { return m_data; }
    void set_data(const fs::path& folder) { m_data = folder; }
    const fs::path& logs() const { return m_logs; }
    fs::path settings_file() const { return work() / "settings.json"; }
    static fs::path profile(const std::string& name) { return examples() / "deploy" / "host-profiles" / name; }
    static fs::path sample_server() { return examples() / "server"; }

    // The game server (development server in this process). `resource_url` empty: its own
    // static files from `static_dir` under "/res/".
    devserver::DevServer& start_game_server(const std::string& resource_url, const fs::path& static_dir = {},
                                            int ecp = 0, const fs::path& cipher_profile = {});
    void stop_game_server();
    devserver::DevServer& game() { return *m_game; }
    std::string res_url() const { return m_game->resource_url(); }  // ".../res/" when static
    // Replaces the fault rules (JSON array) and resets the attempt counts.
    void set_faults(const std::string& rules_json);
    int attempts(const std::string& path) { return m_game->faults().attempts(path); }

    // Settings from a template of the sample deployment; the game server's address is filled in.
    // The sample deployment verifies its lists, but most scenarios here serve lists of their own
    // making: list signing is off unless asked for. Delta patches are off: the module comes whole.
    // Parallel downloads and cache-safe addresses are off too (one file after another, plain
    // paths) unless a scenario sets them (merge_settings).
    enum class ListSigning { Off, On };
    void write_settings(const std::string& template_name = "settings.template.json",
                        const std::string& game_server = {}, ListSigning signing = ListSigning::Off);
    // Sets these keys of the settings written last.
    void merge_settings(const Json& values);

    // Arguments of every run: --headless, --settings, --data-dir, --events (in the log folder),
    // --host-profile, --log-switch on, and --unpaced unless `paced`.
    std::vector<std::string> runner_args(const std::string& profile_name, const std::vector<std::string>& extra,
                                         bool paced = false);
    // Starts the runner, its events file in the log folder (last_events_file()).
    void start_runner(Process& process, const std::vector<std::string>& args);
    // Environment entries of the runs from now on ("NAME=value").
    void set_runner_env(std::vector<std::string> env) { m_runner_env = std::move(env); }
    RunResult run(const std::vector<std::string>& args, double timeout = 60);
    // A run that must hand over: --exit-after-entry 0, --timeout 60.
    RunResult run_to_hand_over(const std::string& profile_name = "agree-and-enter.json");
    // A run that must stay on the loading screen: the runner (`args`, paced) runs until what its
    // events file shows satisfies `reached`, or it ends by itself; then `settle` seconds more, for
    // whatever the awaited line leads to (it comes in the frames right after it: a second is 60
    // paced frames); then the test stops it. A stop before the hand-over ends with status 1 and
    // exit reason "signal" (stopped_while_waiting). Reaching nothing by kHangSeconds fails the
    // test naming `what`.
    RunResult run_until(const std::vector<std::string>& args, const std::string& what,
                        const std::function<bool(const Events&)>& reached, double settle = 1.0);
    // The same with the agreeing profile, until a log line containing `part` came `count` times.
    RunResult run_until_logged(const std::string& part, std::size_t count = 1);
    fs::path last_events_file() const { return m_last_events; }
    fs::path last_err_file() const { return m_last_err; }

    // A resource server folder: publish lists of `resources` (a folder of bundle files) at `version`.
    fs::path publish_server(const fs::path& resources, const std::string& version, const fs::path& out);
    // A copy of the sample's version-2 bundle folder (the manifest and every bundle).
    fs::path copy_sample_bundles(const fs::path& to);
    // The sample's version-2 resource folder before bundling (code modules under AppRes/Hybrid).
    fs::path copy_sample_stage(const fs::path& to);
    // Bundles of a resource folder with a key file, listed at `version` into `out`.
    fs::path publish_bundles(const fs::path& stage, const fs::path& key_file, const std::string& version,
                             const fs::path& out);

    void expect_update_complete(const fs::path& server_folder);
    void expect_record_consistent();

    testing_support::TempDir m_dir;
    fs::path m_data;
    fs::path m_logs;
    std::unique_ptr<devserver::DevServer> m_game;
    testing_support::Nginx m_nginx;
    int m_runs = 0;
    std::vector<std::string> m_runner_env;
    fs::path m_last_events;
    fs::path m_last_err;
};

// The packaged list of the sample (version 1).
ResourceList packaged_list();

// The shared checks, as lists of problems (empty: fine).
// After a run that did not finish: the record is absent or parses, and every recorded file has
// on disk the MD5 the record gives.
std::vector<std::string> record_problems(const fs::path& data);
// After a completed update: the record parses and has the list's version, every recorded file
// has on disk the MD5 the record and the list give, and every listed file that differs from
// the packaged list is recorded. With `allow_unrecorded`, a missing record passes when every
// such file is stored with the list's MD5 (an update cut short while writing its record: the
// next start hashes the stored files, finds nothing to download and writes no record).
std::vector<std::string> update_problems(const fs::path& data, const fs::path& server_folder,
                                         bool allow_unrecorded = false);
std::string joined(const std::vector<std::string>& lines);

}  // namespace reliability
