/*
 * Runs the game runner as a separate process against a local server and judges what it leaves on
 * disk. The server is started first, then the settings are written with its address, then a run
 * begins; run() and run_until() both go through start_runner(), which names the output files, and
 * gather the outcome in a RunResult. The checks compare the client's record, the published list
 * and the packaged list with MD5s computed from the stored files. Problems are returned as text,
 * so a test can collect them or let the expect_ methods report them. Tear-down searches the test's
 * logs for known secrets.
 */
#include "Harness.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "engine/fs/Files.h"
#include "game/launch/DeploymentSettings.h"
#include "host/HostCipher.h"
#include "host/HostProfile.h"

namespace reliability {

namespace {

// Cuts at the first CR or LF, so a CRLF file gives the same line as an LF file; text without a
// line end is taken whole. Blanks go only from the end: "key \r\nnote" gives "key".
std::string first_line(const std::string& text) {
    std::string line = text.substr(0, text.find_first_of("\r\n"));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    return line;
}

std::string trimmed(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.erase(text.begin());
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

// Replaces each byte that is not a letter, digit, dot, dash or underscore, so a slash in a test
// name cannot add a folder level: "A/b c" becomes "A_b_c". Two names that differ only in such
// bytes end up the same.
std::string safe_name(std::string text) {
    for (char& c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') c = '_';
    return text;
}

// Upper-case digits are refused: the MD5s computed here are lower-case hex and are compared as
// plain text.
bool is_md5_text(const std::string& text) {
    if (text.size() != 32) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

fs::path examples() { return fs::path(TORVA_BINARY_DIR) / "examples"; }
fs::path logs_root() { return REL_LOGS_DIR; }
std::string runner_program() { return REL_GAME_RUNNER; }
std::string publish_program() { return REL_PUBLISH_TOOL; }

std::string md5_hex(const std::string& bytes) {
    return engine::files::to_hex_lower(engine::files::md5_bytes(bytes.data(), bytes.size()));
}

std::string md5_of_file(const fs::path& file) { return engine::files::md5_file_hex(file.string()); }

// Steady clock, so a change of the system time cannot stretch or cut a deadline. Only differences
// between two calls mean anything.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A xorshift generator that keeps the low byte of each step. The same seed gives the same bytes,
// and a shorter size gives a prefix of a longer one.
std::string incompressible(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    // A state of zero would stay zero through the shifts and fill the file with zeros; the added 1
    // keeps seed 0 from starting there.
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& c : out) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = static_cast<char>(state);
    }
    return out;
}

// ---- mounts

bool Mount::tmpfs(const fs::path& folder, const std::string& size) {
    fs::create_directories(folder);
    const std::string options = "size=" + size + ",mode=0755";
    if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) return failed("tmpfs");
    // Set only once the mount exists, so after a failure remove() has nothing to unmount.
    m_folder = folder;
    return true;
}

bool Mount::resize(const std::string& size) {
    const std::string options = "size=" + size;
    // A remount changes the size limit with the files left in place. The flags of the first mount
    // are repeated because a remount sets them anew.
    return ::mount("tmpfs", m_folder.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, options.c_str()) == 0 ||
           failed("remount");
}

bool Mount::read_only(const fs::path& folder) {
    // Binding the folder onto itself makes it a mount of its own, which can then turn read-only
    // without touching the file system around it. This takes two calls, since the first bind
    // ignores a read-only flag.
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) return failed("bind");
    // Noted before the second step: if the remount fails, the bind is already there and remove()
    // must still find it.
    m_folder = folder;
    if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        return failed("read-only remount");
    return true;
}

void Mount::remove() {
    // A detaching unmount works even while something still has a file open below the folder.
    // Clearing the path afterwards makes a second call do nothing.
    if (!m_folder.empty()) ::umount2(m_folder.c_str(), MNT_DETACH);
    m_folder.clear();
}

// Reads errno, so it has to be called straight after the failing mount. It returns false so that
// callers can pass its result on.
bool Mount::failed(const char* what) {
    m_error = std::string("cannot make a ") + what + " mount (" + std::strerror(errno) +
              "); this test needs to mount file systems (root or CAP_SYS_ADMIN)";
    return false;
}

// ---- processes

bool run_tool(const std::vector<std::string>& argv, double timeout, std::string* output) {
    testing_support::TempDir dir;
    Process process;
    // The output goes to files and is read after the end, so a talkative tool cannot block on a
    // full pipe while nobody reads it.
    process.start(argv, dir.path() / "out", dir.path() / "err");
    auto status = process.wait(timeout);
    if (!status) {
        process.kill_group(SIGKILL);
        // Collects the killed process. Its status is dropped on purpose: status stays empty, so a
        // time-out counts as a failure below.
        process.wait(10);
    }
    if (output) *output = read_text(dir.path() / "out") + read_text(dir.path() / "err");
    return status && *status == 0;
}

// ---- lists and the record

std::optional<std::string> ResourceList::md5(const std::string& path) const {
    auto it = md5_by_path.find(path);
    if (it == md5_by_path.end()) return std::nullopt;
    return it->second;
}

// Reads lines of path, MD5 and an optional size, with one "version,<value>" line among them. The
// entries keep the file's order, which tests use to tell what is downloaded before a given file;
// for a path listed twice the map holds the last MD5, while both entries stay.
ResourceList read_list(const fs::path& file) {
    ResourceList list;
    std::istringstream in(read_text(file));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        std::vector<std::string> fields;
        std::stringstream split(line);
        std::string field;
        while (std::getline(split, field, ',')) fields.push_back(field);
        if (fields.size() < 2) continue;
        if (fields[0] == "version") {
            list.version = fields[1];
            continue;
        }
        // A missing size becomes 0, but one that is not a number makes stoll throw; further fields
        // are ignored.
        ListEntry entry{fields[0], fields[1], fields.size() > 2 ? std::stoll(fields[2]) : 0};
        list.md5_by_path[entry.path] = entry.md5;
        list.entries.push_back(entry);
    }
    return list;
}

ResourceList packaged_list() { return read_list(examples() / "packaged" / "VersionFile" / "Version.txt"); }

// Far stricter than read_list(), because it has to notice a half-written record. It stops at the
// first fault and describes it in error; the version and entries read up to then stay in the
// result. An absent file is no error, only not present.
Record read_record(const fs::path& data) {
    Record record;
    const fs::path file = data / "version.txt";
    if (!fs::exists(file)) return record;
    record.present = true;
    const std::string text = read_text(file);
    // A record cut inside its last line would otherwise pass if the rest still looked like a line.
    // Ending in a line feed also guarantees that the search in the loop below finds one each time;
    // npos + 1 would wrap to 0, back to the first line.
    if (text.empty() || text.back() != '\n') {
        record.error = "does not end with a line feed (" + std::to_string(text.size()) + " bytes)";
        return record;
    }
    std::set<std::string> seen;
    std::size_t start = 0;
    std::size_t number = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        auto comma = line.find(',');
        // Exactly one comma: "a.bin" and "a.bin,<md5>,42" are both refused, so a line of the
        // server's list with its size does not pass for a record line.
        if (comma == std::string::npos || line.find(',', comma + 1) != std::string::npos) {
            record.error = "line " + std::to_string(number) + " is not two fields: " + line;
            return record;
        }
        std::string first = line.substr(0, comma);
        std::string second = line.substr(comma + 1);
        if (number == 1) {
            if (first != "version") {
                record.error = "the first line is not the version line: " + line;
                return record;
            }
            record.version = second;
            continue;
        }
        // The insert stands last, so a path is only noted when the line is otherwise sound, and a
        // path seen before fails here. A second version line is refused as well.
        if (first.empty() || first == "version" || !is_md5_text(second) || !seen.insert(first).second) {
            record.error = "line " + std::to_string(number) + " is not a new path with an MD5: " + line;
            return record;
        }
        record.entries.emplace_back(first, second);
    }
    return record;
}

// Looks at the file name alone: "appres/.a.bin.tmp-12-0-abcdefgh" matches,
// "a.bin.tmp-12-0-abcdefgh" without the leading dot does not. The parts after ".tmp-" are not
// checked.
bool is_temporary_name(const std::string& relative) {
    const std::string name = fs::path(relative).filename().string();
    return name.size() > 1 && name[0] == '.' && name.find(".tmp-") != std::string::npos;
}

bool is_kept_for_resume(const std::string& relative) {
    const std::string name = fs::path(relative).filename().string();
    return name.size() > 1 && name[0] == '.' && (name.ends_with(".part") || name.ends_with(".part-of"));
}

// Expects a path relative to the data folder with forward slashes, as files_below() gives it. The
// prefix test also takes in SQLite's side files, such as "prefs.sqlite-wal". Files named here are
// left out of the comparison with the published lists.
bool is_client_own(const std::string& relative) {
    return relative == "version.txt" || relative.rfind("prefs.sqlite", 0) == 0 || relative.rfind("async/", 0) == 0 ||
           is_kept_for_resume(relative);
}

std::vector<std::string> files_below(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code error;
    // A missing folder counts as an empty one, and an error during the walk ends it with the files
    // found so far, without an exception.
    if (!fs::is_directory(folder, error)) return out;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        // Forward slashes and no leading folder, so the result can be looked up directly in a
        // ResourceList.
        if (it->is_regular_file(error)) out.push_back(it->path().lexically_relative(folder).generic_string());
    }
    // The file system returns entries in no fixed order; sorting keeps messages and results the
    // same from run to run.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> temporary_files(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& file : files_below(folder))
        if (is_temporary_name(file)) out.push_back(file);
    return out;
}

// ---- inotify

FolderWatch::FolderWatch(const fs::path& folder, std::string created_prefix, std::string renamed_to)
    : m_prefix(std::move(created_prefix)), m_renamed_to(std::move(renamed_to)) {
    // The watch exists once the constructor returns, and events queue up from then on. It must
    // therefore be made before the runner starts, or an early file could be missed. It covers the
    // folder itself, not its subfolders.
    m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd >= 0) m_watch = inotify_add_watch(m_fd, folder.c_str(), IN_CREATE | IN_MOVED_TO);
}

FolderWatch::~FolderWatch() {
    if (m_fd >= 0) ::close(m_fd);
}

// Calls on_event from inside the loop as soon as a matching event is read, which lets a test kill
// the runner while the file is still being written. It runs at most once; the result is false if
// the time passes first.
bool FolderWatch::wait(double seconds, const std::function<void()>& on_event) {
    if (!ok()) return false;
    const double deadline = now_seconds() + seconds;
    // Events are read in place through a cast pointer, so the buffer needs their alignment.
    alignas(inotify_event) char buffer[16 * 1024];
    while (now_seconds() < deadline) {
        pollfd descriptor{m_fd, POLLIN, 0};
        int left_ms = static_cast<int>(std::max(1.0, (deadline - now_seconds()) * 1000));
        // Waits in slices of at most 100 ms. A time-out and an interrupted poll are treated alike:
        // the loop checks the deadline and tries again.
        if (::poll(&descriptor, 1, std::min(left_ms, 100)) <= 0) continue;
        ssize_t got = ::read(m_fd, buffer, sizeof buffer);
        for (ssize_t at = 0; got > 0 && at < got;) {
            auto* event = reinterpret_cast<inotify_event*>(buffer + at);
            // The kernel pads the name with zero bytes and counts them in len, so the name is
            // taken up to the first zero. With len 0 there is no name to read.
            std::string name = event->len ? std::string(event->name) : std::string();
            // An empty prefix or name switches its half off; without that test an empty prefix
            // would match every created file.
            bool match = ((event->mask & IN_CREATE) && !m_prefix.empty() && name.rfind(m_prefix, 0) == 0) ||
                         ((event->mask & IN_MOVED_TO) && !m_renamed_to.empty() && name == m_renamed_to);
            if (match) {
                on_event();
                // Events after the match in this buffer are dropped, so a second wait() would not
                // see them.
                return true;
            }
            // Events vary in length: a fixed header, then len bytes of padded name.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return false;
}

// ---- secrets

std::vector<Secret> known_secrets() {
    std::vector<Secret> secrets;
    const fs::path keys = examples() / "keys";
    // Values under six characters are left out: a very short one could turn up in a log by chance,
    // and an empty one would be found in every file.
    auto add = [&secrets](const std::string& what, const std::string& value) {
        if (value.size() >= 6) secrets.push_back({what, value});
    };
    add("bundle key", trimmed(first_line(read_text(keys / "bundle.key"))));
    add("request salt", trimmed(first_line(read_text(keys / "request.salt"))));
    add("host cipher key", trimmed(first_line(read_text(keys / "host-cipher.key"))));
    add("host ngister secret", trimmed(first_line(read_text(keys / "host-ngister.secret"))));
    // The signing keys' bodies, line by line (each line alone is long enough to be telling);
    // the PEM armour and the purpose line are no secret.
    for (const auto& [file, what] : {std::pair{"signing.pem", "code-signing private key"},
                                     std::pair{"list-signing.pem", "list-signing private key"}}) {
        std::istringstream pem(read_text(keys / file));
        std::string line;
        while (std::getline(pem, line))
            if (line.rfind("-----", 0) != 0 && line.rfind("purpose:", 0) != 0 && trimmed(line).size() >= 16)
                add(what, trimmed(line));
    }
    add("WeChat login code", kWechatCode);
    add("host service token", kHsToken);
    add("device token", kTdId);
    add("YSDK login ticket", kYsdkTicket);
    return secrets;
}

// Both sides are put in lower case, so a hex value logged in capitals is found too. A finding
// names the file and the kind of secret but not its value, so the failure message does not reveal
// it.
std::vector<std::string> scan_for_secrets(const fs::path& folder, std::size_t* files, std::size_t* lines) {
    std::vector<std::string> findings;
    const auto secrets = known_secrets();
    std::size_t file_count = 0;
    std::size_t line_count = 0;
    for (const auto& relative : files_below(folder)) {
        const std::string text = read_text(folder / relative);
        ++file_count;
        line_count += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
        std::string lower = text;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (const auto& secret : secrets) {
            std::string needle = secret.value;
            for (char& c : needle) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (lower.find(needle) != std::string::npos) findings.push_back(relative + ": " + secret.what);
        }
    }
    if (files) *files = file_count;
    if (lines) *lines = line_count;
    return findings;
}

// ---- the fixture

void ReliabilityTest::SetUp() {
    if (!fs::exists(examples() / "deploy" / "settings.template.json") ||
        !fs::exists(examples() / "packaged" / "VersionFile" / "Version.txt") ||
        !fs::exists(examples() / "server" / "Version.txt") || !fs::exists(examples() / "bundles" / "server"))
        GTEST_SKIP() << "the sample game is not published in " << examples() << " (build examples_published)";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    m_logs = logs_root() / safe_name(std::string(info->test_suite_name()) + "." + info->name());
    std::error_code ignored;
    // Clears what an earlier run of the same test left; otherwise its files would be scanned and
    // could be mistaken for this run's.
    fs::remove_all(m_logs, ignored);
    fs::create_directories(m_logs);
    m_data = work() / "data";
}

void ReliabilityTest::TearDown() {
    stop_game_server();
    m_nginx.stop();
    // Empty after a skip in SetUp, when there is no log folder to scan.
    if (m_logs.empty()) return;
    // Whatever a scenario did, nothing secret reached its logs.
    auto findings = scan_for_secrets(m_logs);
    EXPECT_TRUE(findings.empty()) << ::testing::PrintToString(findings);
}

// Replaces a server that is already running, so there is at most one at a time. The settings have
// to be written after this call, since they carry the address of the new server.
devserver::DevServer& ReliabilityTest::start_game_server(const std::string& resource_url, const fs::path& static_dir,
                                                         int ecp, const fs::path& cipher_profile) {
    stop_game_server();
    const std::string text = read_text(examples() / "deploy" / "settings.template.json");
    // Parsed only for the request salt, so that the server uses the same one as the deployment
    // settings. The real address is not known before the start, and the one given here just fills
    // the placeholder.
    auto settings = DeploymentSettings::parse(replace_all(text, "__GAME_SERVER__", "http://127.0.0.1:1"), "settings");
    devserver::Options options;
    options.request_salt = settings.request_salt;
    options.resource_url = resource_url;
    options.static_dir = static_dir.string();
    options.ecp = ecp;
    if (!cipher_profile.empty()) {
        auto cipher = std::make_shared<host::HostCipher>(host::HostProfile::load(cipher_profile.string()));
        // The function shares ownership of the cipher, which would otherwise be gone when this
        // method returns, while the server still calls it.
        options.encipher = [cipher](const std::string& plain) { return cipher->encipher(plain); };
    }
    m_game = std::make_unique<devserver::DevServer>(std::move(options));
    m_game->start();
    return *m_game;
}

void ReliabilityTest::stop_game_server() {
    if (m_game) m_game->stop();
    m_game.reset();
}

// Needs a running server, and replaces the whole rule set: "[]" removes all faults.
void ReliabilityTest::set_faults(const std::string& rules_json) {
    m_game->faults().replace(devserver::parse_fault_rules(Json::parse(rules_json)));
}

void ReliabilityTest::write_settings(const std::string& template_name, const std::string& game_server,
                                     ListSigning signing) {
    // Without an explicit address a server must be running, as m_game is used unchecked.
    const std::string address = game_server.empty() ? m_game->base_url() : game_server;
    std::string text = replace_all(read_text(examples() / "deploy" / template_name), "__GAME_SERVER__", address);
    Json settings = Json::parse(text);
    if (signing == ListSigning::Off) settings.erase("list_signing_public_keys");
    // The scenarios count and order the requests of one file after another, by their paths;
    // those about parallel downloads or cache-safe addresses ask for them. They fault the game
    // module's download itself: it travels whole, as it does wherever the deployment has no
    // patches (the patch route has tests of its own).
    settings["parallel_downloads"] = 1;
    settings["cache_safe_addresses"] = false;
    settings["delta_patches"] = false;
    text = settings.dump(2);
    write_text(settings_file(), text);
    // This replaces the whole mode, so group and others lose any access the umask had left them.
    fs::permissions(settings_file(), fs::perms::owner_read | fs::perms::owner_write);
}

// Works on the file write_settings() made, so it comes after that call; a later write_settings()
// starts from the template again and drops these values. A key given here replaces its old value
// whole, nested objects included.
void ReliabilityTest::merge_settings(const Json& values) {
    Json settings = Json::parse(read_text(settings_file()));
    settings.update(values);
    write_text(settings_file(), settings.dump(2));
}

// The program has to stay first, because start_runner() inserts its own option right behind it. A
// relative profile name is looked up through profile(), an absolute path is used as it is.
std::vector<std::string> ReliabilityTest::runner_args(const std::string& profile_name,
                                                      const std::vector<std::string>& extra, bool paced) {
    std::vector<std::string> args = {
        runner_program(), "--headless",
        "--settings",     settings_file().string(),
        "--data-dir",     data().string(),
        "--host-profile", fs::path(profile_name).is_absolute() ? profile_name : profile(profile_name).string(),
        "--log-switch",   "on"};
    if (!paced) args.push_back("--unpaced");
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

void ReliabilityTest::start_runner(Process& process, const std::vector<std::string>& args) {
    ++m_runs;
    const std::string stem = "run-" + std::to_string(m_runs);
    m_last_events = m_logs / (stem + ".events.jsonl");
    m_last_err = m_logs / (stem + ".err");
    std::vector<std::string> with_events = args;
    with_events.insert(with_events.begin() + 1, {"--events", m_last_events.string()});
    process.set_env(m_runner_env);
    process.start(with_events, m_logs / (stem + ".out"), m_last_err);
}

RunResult ReliabilityTest::run(const std::vector<std::string>& args, double timeout) {
    RunResult result;
    Process process;
    start_runner(process, args);
    auto status = process.wait(timeout);
    if (!status) {
        // Does not end the test: the process is still killed and its events and errors collected.
        // The status is then that of the kill, 128 + 9 = 137, or -1 if even that brought no end.
        ADD_FAILURE() << "the runner did not end within " << timeout << " s";
        process.kill_group(SIGKILL);
        status = process.wait(10);
    }
    result.status = status.value_or(-1);
    result.events_file = m_last_events;
    result.events = Events::read(m_last_events);
    result.err = read_text(m_last_err);
    return result;
}

RunResult ReliabilityTest::run_to_hand_over(const std::string& profile_name) {
    // The runner's own limit of 60 s lies inside the 90 s allowed here, so a stuck run can end
    // itself and record why before it is killed.
    return run(runner_args(profile_name, {"--exit-after-entry", "0", "--timeout", "60"}), 90);
}

// Tells a runner that was still waiting when run_until() sent its SIGTERM from one that failed
// alone, which may have status 1 too. The last exit event decides, and one without a reason does
// not count.
bool RunResult::stopped_while_waiting() const {
    const auto exits = events.of_kind("exit");
    return status == 1 && !events.handed_over() && !exits.empty() && exits.back().value("reason", "") == "signal";
}

RunResult ReliabilityTest::run_until(const std::vector<std::string>& args, const std::string& what,
                                     const std::function<bool(const Events&)>& reached, double settle) {
    // The runner's own time-out ends it should this process die before it could stop it.
    std::vector<std::string> bounded = args;
    // Sixty seconds past the deadline below, so this limit cannot cut in while the test is still
    // waiting.
    bounded.insert(bounded.end(), {"--timeout", std::to_string(kHangSeconds + 60)});
    Process process;
    start_runner(process, bounded);
    const double deadline = now_seconds() + kHangSeconds;
    std::optional<int> status;
    bool seen = false;
    bool handed_over = false;  // a fault of its own, which the test's checks name
    // The short wait is also the pause between two looks at the events file. It fills status when
    // the runner ends alone, which leaves the loop without a failure here: the caller sees it in
    // the result.
    while (!seen && !handed_over && !(status = process.wait(0.02)) && now_seconds() < deadline) {
        const Events so_far = Events::read(m_last_events);
        seen = reached(so_far);
        handed_over = so_far.handed_over();
    }
    if (!status && !seen && !handed_over)
        ADD_FAILURE() << "the runner never came to " << what << " within " << kHangSeconds << " s";
    // After the awaited event the runner gets settle seconds more, so that anything it wrongly
    // does next still lands in its events. Only then is it asked to stop, and killed if 30 s do
    // not suffice.
    if (!status) status = process.wait(settle);
    if (!status) {
        process.kill(SIGTERM);
        status = process.wait(30);
    }
    if (!status) {
        ADD_FAILURE() << "the runner did not stop";
        process.kill_group(SIGKILL);
        status = process.wait(10);
    }
    RunResult result;
    result.status = status.value_or(-1);
    result.events_file = m_last_events;
    // Read once more after the end: the last look in the loop may have missed lines written since.
    result.events = Events::read(m_last_events);
    result.err = read_text(m_last_err);
    return result;
}

// The count is a minimum. The run keeps its normal pace, since runner_args() is called with paced
// set.
RunResult ReliabilityTest::run_until_logged(const std::string& part, std::size_t count) {
    return run_until(runner_args("agree-and-enter.json", {}, true),
                     std::to_string(count) + " \"" + part + "\" line" + (count == 1 ? "" : "s"),
                     [&](const Events& events) { return events.count_logged_containing(part) >= count; });
}

// A failed publish is reported but does not stop the test, and the folder name is returned either
// way.
fs::path ReliabilityTest::publish_server(const fs::path& resources, const std::string& version, const fs::path& out) {
    std::string output;
    bool ok = run_tool({publish_program(), "lists", "--resources", resources.string(), "--version", version,
                        "--server-out", out.string()},
                       120, &output);
    EXPECT_TRUE(ok) << output;
    return out;
}

fs::path ReliabilityTest::copy_sample_bundles(const fs::path& to) {
    fs::create_directories(to);
    // Files of the same name are overwritten, others already in the target stay.
    fs::copy(examples() / "bundles" / "server", to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    return to;
}

fs::path ReliabilityTest::copy_sample_stage(const fs::path& to) {
    fs::create_directories(to);
    fs::copy(examples() / "stage" / "server", to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    return to;
}

fs::path ReliabilityTest::publish_bundles(const fs::path& stage, const fs::path& key_file, const std::string& version,
                                          const fs::path& out) {
    std::string output;
    // A sibling of the server folder, for example "server-x.bundles" beside "server-x", so the
    // intermediate bundles do not mix with what is served.
    const fs::path bundles = out.string() + ".bundles";
    bool ok = run_tool({publish_program(), "bundles", "--resources", stage.string(), "--out", bundles.string(),
                        "--key-file", key_file.string(), "--version", version, "--server-out", out.string()},
                       120, &output);
    EXPECT_TRUE(ok) << output;
    return out;
}

// Checks one direction only: what the record names must be on disk with that MD5. Stored files it
// does not name are no problem here, nor is a missing record, so the check also holds for an
// update stopped halfway.
std::vector<std::string> record_problems(const fs::path& data) {
    std::vector<std::string> problems;
    Record record = read_record(data);
    if (!record.present) return problems;
    if (!record.parses()) return {"the record is torn: " + record.error};
    for (const auto& [path, md5] : record.entries) {
        const fs::path file = data / path;
        if (!fs::is_regular_file(file)) problems.push_back("recorded but missing: " + path);
        else if (md5_of_file(file) != md5) problems.push_back("recorded with an MD5 its file no longer has: " + path);
    }
    return problems;
}

// Checks both directions: each recorded file must match its record and the list, and each file
// that differs from the packaged one must be recorded. A listed MD5 equal to the packaged one
// needs no stored copy; a different or unpackaged one does.
std::vector<std::string> update_problems(const fs::path& data, const fs::path& server_folder, bool allow_unrecorded) {
    std::vector<std::string> problems;
    const ResourceList list = read_list(server_folder / "Version.txt");
    const ResourceList packaged = packaged_list();
    Record record = read_record(data);
    // A restart may find every file already stored and write no record. The stored files are then
    // compared with the list directly, as there is nothing else to vouch for them.
    if (!record.present && allow_unrecorded) {
        for (const auto& entry : list.entries) {
            if (packaged.md5(entry.path) == entry.md5) continue;
            const fs::path file = data / entry.path;
            if (!fs::is_regular_file(file) || md5_of_file(file) != entry.md5)
                problems.push_back("no record, and " + entry.path + " is not stored as listed");
        }
        return problems;
    }
    if (!record.parses()) return {record.present ? "the record is torn: " + record.error : "no record"};
    if (record.version != list.version)
        problems.push_back("record version " + record.version + ", list " + list.version);
    std::set<std::string> recorded;
    for (const auto& [path, md5] : record.entries) {
        recorded.insert(path);
        const fs::path file = data / path;
        if (!fs::is_regular_file(file)) {
            problems.push_back("recorded but missing: " + path);
            continue;
        }
        const std::string actual = md5_of_file(file);
        if (actual != md5) problems.push_back("recorded with an MD5 its file does not have: " + path);
        // A recorded path that the list no longer has is accepted. A file that fits neither its
        // record nor the list gives two problems.
        if (auto listed = list.md5(path); listed && actual != *listed)
            problems.push_back("recorded copy differs from the list: " + path);
    }
    for (const auto& entry : list.entries)
        if (packaged.md5(entry.path) != entry.md5 && !recorded.count(entry.path))
            problems.push_back("changed file not recorded: " + entry.path);
    return problems;
}

// Starts each entry on a new indented line, so it can follow a failure message directly; no
// entries give an empty text.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += "\n  " + line;
    return out;
}

void ReliabilityTest::expect_record_consistent() {
    auto problems = record_problems(data());
    EXPECT_TRUE(problems.empty()) << joined(problems);
}

// The failure is not fatal, so the test goes on; a caller that must stop has to check for that
// itself.
void ReliabilityTest::expect_update_complete(const fs::path& server_folder) {
    auto problems = update_problems(data(), server_folder);
    EXPECT_TRUE(problems.empty()) << joined(problems);
}

}  // namespace reliability
