// "publish upload": a published folder to any remote rclone knows, in the order of
// tools/upload/UploadPlan.h, every group verified by MD5 on the remote before the next.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/cli/CommandLine.h"
#include "engine/fs/Files.h"
#include "game/update/PatchIndex.h"
#include "game/update/ResourceList.h"
#include "tools/Subcommands.h"
#include "tools/upload/ProcessRunner.h"
#include "tools/upload/Rclone.h"
#include "tools/upload/UploadPlan.h"

namespace {

namespace fs = std::filesystem;
using namespace tools::upload;

constexpr const char* kSynopsis =
    "--from DIR --remote REMOTE [--rclone-config FILE] [--rclone PROGRAM]\n"
    "[--rclone-arg ARG]... [--list NAME] [--prune-older-than K]\n"
    "[--purge-command PROGRAM [--purge-arg ARG]...] [--timeout SECONDS]";

constexpr const char* kDescription =
    "Sends a published folder (a list, the files it names, and its patches, patch index and\n"
    "signed metadata when there are any) to a remote folder through rclone, so that a client\n"
    "reading the remote at any moment finds every file of the list it reads:\n"
    "  1. the files the remote lacks (new files, patches), then those it holds with other bytes,\n"
    "     each group verified by MD5 on the remote (downloaded where the remote has no MD5s);\n"
    "  2. Version.txt.patches, Version.txt.sig, then the list itself, each verified;\n"
    "  3. a manifest of the publication below .upload-history/ on the remote;\n"
    "  4. the purge command, then pruning. Nothing is ever deleted that the list the remote\n"
    "     served before names.";

using engine::cli::UsageError;

// Filled by the option handlers in describe, then tested as a whole by check. The defaults here
// hold for options that are not given.
struct Arguments {
    std::string from;
    std::string list;
    RcloneOptions rclone;
    // 0 means no pruning; the option itself accepts 2 and more.
    int keep = 0;
    std::vector<std::string> purge;  // program, then arguments
    double timeout = 1800;
};

// What the purge vector cannot tell afterwards: it holds program and arguments in one row, so a
// lone --purge-arg would look like a program.
struct Counts {
    bool has_purge_args = false;
    int purge_commands = 0;
};

// Binds each option to a field of `parsed` or to a handler. The handlers keep references to
// `parsed` and `counts`, so both must live until the line has been parsed.
void describe(engine::cli::CommandLine& line, Arguments& parsed, Counts& counts) {
    // Makes a handler that stores a whole number into an int or a double, whichever the target is.
    auto number = [](const char* name, long low, long high, auto& target) {
        return [name, low, high, &target](const std::string& text) {
            char* end = nullptr;
            long value = std::strtol(text.c_str(), &end, 10);
            // strtol stops at the first character it cannot use, so "12x" leaves `end` at the "x"
            // and is refused. A number too large for long comes back as the largest long, which
            // the range test refuses.
            if (text.empty() || *end != '\0' || value < low || value > high)
                throw UsageError(std::string(name) + " needs a number from " + std::to_string(low) + " to " +
                                 std::to_string(high));
            target = static_cast<std::remove_reference_t<decltype(target)>>(value);
        };
    };
    line.option("--from", "DIR", "the published folder (server/ or server_async/)", parsed.from)
        .option("--remote", "REMOTE",
                "the remote folder, as rclone spells it (\"name:folder\"); never\n"
                "printed, since an inline remote may carry credentials",
                parsed.rclone.remote)
        .option("--rclone-config", "FILE", "rclone's configuration (its --config)", parsed.rclone.config)
        .option("--rclone", "PROGRAM", "the rclone program (default: rclone on PATH)", parsed.rclone.program)
        .option("--rclone-arg", "ARG", "(repeatable) an option passed to every rclone run",
                [&parsed](const std::string& arg) { parsed.rclone.extra.push_back(arg); })
        .option("--list", "NAME",
                "the list's file name (default: Version.txt or Version_async.txt,\n"
                "whichever the folder holds)",
                parsed.list)
        .option("--prune-older-than", "K",
                "afterwards delete every remote file that no manifest of the last\n"
                "K publications (this one included; K >= 2) names: use one remote\n"
                "folder per published folder",
                number("--prune-older-than", 2, 100000, parsed.keep))
        .option("--purge-command", "PROGRAM",
                "run after the lists (no shell), with every path whose bytes\n"
                "changed in place on its standard input, one per line, so that\n"
                "a CDN can be told to drop its copies; it must exit with 0",
                [&parsed, &counts](const std::string& program) {
                    // Goes to the front because --purge-arg may come before --purge-command; the
                    // program has to be element 0 in either order.
                    parsed.purge.insert(parsed.purge.begin(), program);
                    ++counts.purge_commands;
                })
        .option("--purge-arg", "ARG", "(repeatable) an argument of the purge command",
                [&parsed, &counts](const std::string& arg) {
                    parsed.purge.push_back(arg);
                    counts.has_purge_args = true;
                })
        .option("--timeout", "SECONDS",
                "the longest one rclone run or the purge command may take\n"
                "(default 1800)",
                number("--timeout", 1, 86400, parsed.timeout));
}

// What the options mean together; throws UsageError.
void check(Arguments& parsed, const Counts& counts) {
    if (parsed.from.empty()) throw UsageError("--from is required");
    if (parsed.rclone.remote.empty()) throw UsageError("--remote is required");
    // Without this test the first argument would be run as the program. With two commands the
    // later one would stand in front and get the earlier one as an argument, hence the next test.
    if (counts.has_purge_args && counts.purge_commands == 0) throw UsageError("--purge-arg needs --purge-command");
    if (counts.purge_commands > 1) throw UsageError("give --purge-command once");
    // One --timeout serves both the rclone runs and the purge command. It limits each run, not the
    // whole upload.
    parsed.rclone.timeout_seconds = parsed.timeout;
}

// Hashes the file as it is on disk now. The path stays relative to the folder, because the same
// path is used below the remote folder, and the MD5 is what verify later expects there.
LocalFile local_file(const fs::path& folder, const std::string& path) {
    std::string file = (folder / path).string();
    if (!engine::files::is_file(file)) throw std::runtime_error(file + " is missing");
    return {path, engine::files::md5_file_hex(file), engine::files::file_size(file)};
}

// path -> MD5 of the entries of a list text; the version line's value into `version`.
std::map<std::string, std::string> list_entries(const std::string& text, std::string* version) {
    // Read from the local list and from the remote's alike. For the remote's, an exception here
    // ends in the handler of read_remote.
    std::map<std::string, std::string> entries;
    std::vector<std::string_view> fields;
    resource_list::for_each_line(text, [&](std::string_view line) {
        resource_list::split_fields(line, fields);
        // The word "version" in the first field marks the version line, which is no file and stays
        // out of the map. Callers that do not need the value pass null.
        if (fields[0] == "version") {
            if (version) *version = resource_list::without_line_ends(resource_list::field(fields, 1, line));
            return;
        }
        std::string path(fields[0]);
        // These paths are joined to the local folder and to the remote one, and the remote's list
        // decides what pruning keeps, so one that leaves the folder must stop the reading.
        if (resource_list::path_problem(path)) throw std::runtime_error("the list names a path outside its folder");
        // emplace does not replace an entry, so its false result shows a path seen before. Two
        // lines could give two MD5s for one file.
        if (!entries.emplace(path, resource_list::without_line_ends(resource_list::field(fields, 1, line))).second)
            throw std::runtime_error("the list names a path twice");
    });
    return entries;
}

// Reads and checks the whole local folder before the remote is touched: a missing file or one with
// other bytes than its list or index gives throws while nothing has been sent.
Publication read_publication(const Arguments& args) {
    fs::path folder(args.from);
    Publication publication;
    publication.list_name = args.list;
    if (publication.list_name.empty()) {
        bool server = fs::is_regular_file(folder / "Version.txt"),
             on_demand = fs::is_regular_file(folder / "Version_async.txt");
        // Equal means both lists are there or neither is, and in both cases the choice is left to
        // --list.
        if (server == on_demand)
            throw std::runtime_error(args.from + " holds " +
                                     (server ? "both Version.txt and Version_async.txt" : "no list") + ": give --list");
        publication.list_name = server ? "Version.txt" : "Version_async.txt";
    }
    const std::string list_file = (folder / publication.list_name).string();
    if (!engine::files::is_file(list_file)) throw std::runtime_error(list_file + " is missing");
    // Patch index, signature, list, in that order; [0] below and in read_remote relies on it.
    auto top_names = top_file_names(publication.list_name);
    auto entries = list_entries(engine::files::read_text(list_file), &publication.version);
    if (publication.version.empty()) throw std::runtime_error(list_file + " has no version line");
    // The list must not name the upload's own files. A top file named there would be sent with the
    // payload, ahead of its turn, and a path below the history folder could collide with a
    // manifest. The "/" is tested too, so a name that merely begins like the folder is allowed.
    auto check_path = [&](const std::string& path) {
        if ((path.starts_with(kHistoryFolder) && path.size() > kHistoryFolder.size() &&
             path[kHistoryFolder.size()] == '/') ||
            std::find(top_names.begin(), top_names.end(), path) != top_names.end())
            throw std::runtime_error(list_file + " names \"" + resource_list::printable(path) +
                                     "\", which the upload keeps for itself");
    };
    for (const auto& [path, md5] : entries) {
        check_path(path);
        LocalFile file = local_file(folder, path);
        // Catches a folder that was changed or only partly written after its list was made.
        if (file.md5 != md5)
            throw std::runtime_error((folder / path).string() + " does not have the MD5 its list gives");
        publication.payload.push_back(std::move(file));
    }

    // The index is optional. When it is there, each patch it names must exist with the size and
    // MD5 it gives, and joins the payload so that it is sent before the index.
    const std::string index_file = (folder / top_names[0]).string();
    if (engine::files::is_file(index_file)) {
        auto reading = patch_index::read(engine::files::read_text(index_file));
        if (!reading.ok()) throw std::runtime_error(index_file + ": " + reading.error);
        for (const auto& entry : reading.index->entries) {
            std::string path = patch_index::patch_path(entry);
            LocalFile file = local_file(folder, path);
            if (file.md5 != entry.patch_md5 || file.size != entry.patch_size)
                throw std::runtime_error((folder / path).string() + " is not the patch its index describes");
            publication.payload.push_back(std::move(file));
        }
    }
    // Keeps the order of top_names and skips files that do not exist. The list itself was found
    // above, so it is there and comes last.
    for (const auto& name : top_names)
        if (engine::files::is_file((folder / name).string())) publication.top.push_back(local_file(folder, name));
    return publication;
}

// Collects what plan_upload needs to know: the files present, the MD5s the remote's own list and
// index give, and the manifests that pruning has to respect. It only reads, so a failure leaves
// the remote as it was.
RemoteState read_remote(Rclone& remote, const Publication& publication, int keep) {
    RemoteState state;
    state.files = remote.list();
    auto top_names = top_file_names(publication.list_name);
    try {
        // The listing is asked first, so a first upload makes no cat run for files that are not
        // there. An empty answer from cat is accepted as well, since the file may have gone since
        // the listing.
        if (state.files.count(publication.list_name))
            if (auto text = remote.cat(publication.list_name, 64u * 1024 * 1024))
                state.named = list_entries(*text, nullptr);
        if (state.files.count(top_names[0]))
            if (auto text = remote.cat(top_names[0], patch_index::kMaxFileBytes)) {
                auto reading = patch_index::read(*text);
                if (!reading.ok()) throw std::runtime_error("its patch index: " + reading.error);
                // Patches go into the same map as the list's files, so that they too can be
                // recognised as unchanged and are kept from pruning.
                for (const auto& entry : reading.index->entries)
                    state.named[patch_index::patch_path(entry)] = entry.patch_md5;
            }
    } catch (const std::exception& error) {
        // Without knowing what the remote's list names, nothing may be deleted.
        if (keep)
            throw std::runtime_error(std::string("the remote's current list cannot be read, so nothing is pruned: ") +
                                     error.what());
        std::fprintf(stderr, "publish upload: the remote's current list cannot be read (%s); every file is sent\n",
                     error.what());
        // The list may have been read before the index failed, so the half-filled map is dropped.
        // With no MD5s known, plan_upload counts every payload file the remote holds as changed.
        state.named.clear();
    }
    for (const auto& [path, size] : state.files)
        if (auto number = manifest_number(path)) state.manifests.push_back(*number);
    // Sorting through reverse iterators puts the newest publication first.
    std::sort(state.manifests.rbegin(), state.manifests.rend());
    // Reads the newest keep - 1 manifests, as the publication being sent is the remaining one:
    // with --prune-older-than 3 and manifests 9, 8 and 7 it reads 9 and 8. With keep at 0 it reads
    // none. plan_upload walks the same range and throws if one is missing.
    for (std::size_t i = 0; keep && i < state.manifests.size() && i + 1 < static_cast<std::size_t>(keep); ++i) {
        auto text = remote.cat(manifest_path(state.manifests[i]), kMaxManifestBytes);
        // Going on without it would let pruning delete files that this publication still names.
        if (!text)
            throw std::runtime_error("the remote's manifest " + manifest_path(state.manifests[i]) + " went away");
        state.manifest_files[state.manifests[i]] = read_manifest(*text);
    }
    return state;
}

std::vector<std::string> paths_of(const std::vector<LocalFile>& files) {
    std::vector<std::string> paths;
    for (const auto& file : files) paths.push_back(file.path);
    return paths;
}

// Each file's remote copy has the file's MD5.
void verify(Rclone& remote, const std::vector<LocalFile>& files) {
    // Asks for all hashes in one call. A file absent from the answer was not found on the remote,
    // which is reported apart from a wrong MD5.
    auto found = remote.md5(paths_of(files));
    for (const auto& file : files) {
        auto it = found.find(file.path);
        if (it == found.end()) throw std::runtime_error("the remote has no copy of " + file.path + " after sending it");
        if (it->second != file.md5)
            throw std::runtime_error("the remote's copy of " + file.path + " does not have the MD5 it was sent with");
    }
}

// Returns only when the remote's copies have the expected MD5s, so the order of calls in run is
// also the order in which files become complete on the remote.
void send_verified(Rclone& remote, const std::string& folder, const std::vector<LocalFile>& files) {
    if (files.empty()) return;
    remote.copy(folder, paths_of(files));
    verify(remote, files);
}

// A folder in TMPDIR holding one manifest at its remote path, removed with the object.
class ManifestFolder {
public:
    ManifestFolder(const std::string& path, const std::string& text) {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/publish-manifest-XXXXXX";
        // mkdtemp puts the unique name into `pattern` in place, so it is copied to m_folder only
        // after the call.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
        m_folder = pattern;
        // Rclone::copy sends a relative path to the same path on the remote, so the manifest needs
        // its history folder here too.
        fs::create_directories(fs::path(m_folder) / fs::path(path).parent_path());
        engine::files::write_atomic((fs::path(m_folder) / path).string(), text);
    }
    ~ManifestFolder() {
        std::error_code ignored;
        // The overload with an error code does not throw on a failed removal, which matters in a
        // destructor that may run during another exception.
        fs::remove_all(m_folder, ignored);
    }
    ManifestFolder(const ManifestFolder&) = delete;
    ManifestFolder& operator=(const ManifestFolder&) = delete;
    const std::string& folder() const { return m_folder; }

private:
    std::string m_folder;
};

// Parses and checks the options, then reads both sides, plans, and carries out the plan step by
// step. An exception from any step ends the upload there with status 1, and the later steps do not
// run.
int run(const std::vector<std::string>& raw) {
    Arguments args;
    Counts counts;
    engine::cli::CommandLine line("publish upload", kSynopsis, kDescription);
    describe(line, args, counts);
    // A status here means the run ends now with that value, before the options are checked.
    if (auto status = line.parse_or_exit(raw)) return *status;
    try {
        check(args, counts);
    } catch (const UsageError& error) {
        return line.usage_error(error.what());
    }
    try {
        Publication publication = read_publication(args);
        Rclone remote(args.rclone);
        RemoteState state = read_remote(remote, publication, args.keep);
        // Decides everything from the state read above; the steps below only carry it out and do
        // not look at the remote's listing again.
        Plan plan = plan_upload(publication, state, args.keep);

        send_verified(remote, args.from, plan.new_files);
        std::printf("%zu new files and patches sent and verified\n", plan.new_files.size());
        send_verified(remote, args.from, plan.changed_files);
        std::printf("%zu changed files sent and verified\n", plan.changed_files.size());
        // One at a time and not as a group: the list is last, and a client must not see it before
        // the files that belong to it are verified.
        for (const auto& file : plan.top) {
            send_verified(remote, args.from, {file});
            std::printf("%s sent and verified\n", file.path.c_str());
        }
        // An index or signature from an earlier publication would otherwise stay beside a list it
        // was not made for.
        remote.remove(plan.stale_top);
        for (const auto& path : plan.stale_top) std::printf("%s removed: this publication has none\n", path.c_str());
        {
            // Recorded after the lists are verified, so an upload that stopped earlier leaves no
            // manifest. The inner block removes the temporary folder as soon as the copy is
            // verified.
            ManifestFolder manifest(plan.manifest_path, plan.manifest_text);
            send_verified(remote, manifest.folder(), {local_file(manifest.folder(), plan.manifest_path)});
        }
        std::printf("publication %s of %s recorded as %s\n", publication.version.c_str(), publication.list_name.c_str(),
                    plan.manifest_path.c_str());
        if (!args.purge.empty()) {
            std::string input;
            for (const auto& path : plan.purge) input += path + "\n";
            // Runs args.purge as it stands, program first. A status other than 0 throws before
            // pruning, so the old files then stay until a later run prunes.
            auto result = tools::run_process(args.purge, {.input = input, .timeout_seconds = args.timeout});
            if (result.exit_code != 0)
                throw std::runtime_error("the purge command failed (" +
                                         (result.timed_out ? std::string("it did not finish in time")
                                                           : "exit status " + std::to_string(result.exit_code)) +
                                         "); the publication itself is complete");
            std::printf("purge command run for %zu paths\n", plan.purge.size());
        }
        // Last, so nothing is deleted before the new publication is in place and recorded. Without
        // --prune-older-than the list is empty and remove returns at once.
        remote.remove(plan.prune);
        if (args.keep) std::printf("%zu files pruned\n", plan.prune.size());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "publish upload: %s\n", error.what());
        return 1;
    }
}

}  // namespace

int tools::upload_command(const std::vector<std::string>& args) { return run(args); }
