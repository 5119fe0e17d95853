// "publish lists": the resource lists of one published resource folder.
//   the resource server's list  <server-out>/Version.txt            version,X / path,MD5,size
//   the packaged list           <packaged-out>/VersionFile/Version.txt  version,V / path,MD5
// and the files beside them: <server-out>/<path> and <packaged-out>/Android/<path>, the layout
// the client downloads from and opens its packaged bundles in. Paths are spelled as the
// loaders ask for them: bundle files lower-cased, the manifest bundle "Android" as it is.
// With a list-signing key, the server's list gets its signed metadata beside it
// (<server-out>/Version.txt.sig, game/update/ListMetadata.h); the packaged list needs none,
// it arrives inside the app.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <chrono>
#include <cstdint>

#include "engine/cli/CommandLine.h"
#include "engine/fs/Files.h"
#include "engine/fs/Sha256.h"
#include "game/update/ListMetadata.h"
#include "game/update/PatchIndex.h"
#include "game/update/ResourceList.h"
#include "game/update/VersionMgr.h"
#include "tools/Subcommands.h"
#include "tools/patches/PatchPublisher.h"
#include "tools/sign/ListSigner.h"
#include "tools/sign/ModuleSigner.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kSynopsis =
    "--resources DIR --version X.Y.Z.W [--server-out DIR] [--packaged-out DIR]\n"
    "[--packaged-version X.Y.Z.W] [--keep-case] [--crlf] [--lists-only]\n"
    "[--server-list-name NAME] [--list-key FILE [--expires-in N(s|m|h|d)]\n"
    "[--published-at SECONDS]]\n"
    "[--previous DIR... [--patch-min-size B] [--patch-min-saving PCT]\n"
    " [--bundle-key-file FILE | --settings FILE]]";

constexpr const char* kDescription =
    "Writes the resource lists of a published resource folder (bundle files and the manifest\n"
    "bundle \"Android\"), with the MD5 and size of every file.";

constexpr const char* kNotes =
    "A path the client would refuse (absolute, \"..\", \".\" or empty segments, backslashes,\n"
    "control characters, the client's own files) or one that would break the list or the\n"
    "download address (\",\", \"?\", \"#\", \"%\", spaces) stops the run with an error.";

// The options of one run, filled by describe and completed by check. Later steps read an empty
// string as "not given": an empty server_out or packaged_out skips that output, and an empty
// list_key means an unsigned list.
struct Arguments {
    std::string resources;
    std::string version;
    std::string packaged_version;
    std::string server_out;
    std::string packaged_out;
    bool keep_case = false;
    bool crlf = false;
    bool lists_only = false;
    std::string server_list_name = "Version.txt";
    std::string list_key;
    // Seven days in seconds, 604800. Since the default is already a usable value, a separate flag
    // records whether --expires-in was given.
    std::int64_t expires_in = 7 * 24 * 3600;
    // Optional, because 0 is a value that parse_seconds accepts and so cannot stand for "not
    // given".
    std::optional<std::int64_t> published_at;
    tools::patches::PublishOptions patches;
};

using engine::cli::UsageError;

// "7d", "12h", "30m", "90s": a positive whole number of seconds up to ten years.
std::int64_t parse_duration(const std::string& text) {
    // A unit of 0 marks a missing or unknown suffix and makes the check below fail. The test for
    // empty text guards text.back(), which is undefined on an empty string.
    std::int64_t unit = 0;
    if (!text.empty()) switch (text.back()) {
            case 's':
                unit = 1;
                break;
            case 'm':
                unit = 60;
                break;
            case 'h':
                unit = 3600;
                break;
            case 'd':
                unit = 24 * 3600;
                break;
            default:
                break;
        }
    std::string digits = text.empty() ? "" : text.substr(0, text.size() - 1);
    // At most nine digits are let through, so neither stoll nor the multiplication can overflow:
    // 999999999 days is about 8.6e13 seconds, well inside 64 bits. Checking for plain digits also
    // keeps out signs and spaces, which stoll would accept.
    bool ok = unit != 0 && !digits.empty() && digits.size() <= 9 &&
              std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    std::int64_t seconds = ok ? std::stoll(digits) * unit : 0;
    // Zero covers both malformed text and a true zero such as "0d". "12h" gives 12 * 3600 = 43200
    // and passes; "3651d" gives 315446400, above the limit of 315360000, and is refused.
    if (seconds <= 0 || seconds > 3650ll * 24 * 3600)
        throw UsageError("--expires-in \"" + resource_list::printable(text) +
                         "\" is not a duration such as 7d, 12h, 30m or 90s (up to 3650d)");
    return seconds;
}

// Takes one to twelve decimal digits, without sign or space. Twelve digits stay far below the
// 64-bit limit, even after signed_metadata adds a lifetime of up to ten years.
std::int64_t parse_seconds(const std::string& text) {
    bool ok = !text.empty() && text.size() <= 12 &&
              std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!ok) throw UsageError("--published-at \"" + resource_list::printable(text) + "\" is not a time in seconds");
    return std::stoll(text);
}

// Declares the options and binds them to their targets. The setters hold references to parsed and
// expiry_given, so both must stay alive until the line has been parsed, as they do in run. Nothing
// is compared across options here; check does that once the values are final.
void describe(engine::cli::CommandLine& line, Arguments& parsed, bool& expiry_given) {
    line.option("--resources", "DIR", "the published resource folder (required)", parsed.resources)
        .option("--version", "X.Y.Z.W", "version of the resource server's list (required; 2 to 4 numbers)",
                parsed.version)
        .option("--server-out", "DIR",
                "writes DIR/Version.txt (\"version,X\", then path,MD5,size per file)\n"
                "and copies every file to DIR/<path>",
                parsed.server_out)
        .option("--packaged-out", "DIR",
                "writes DIR/VersionFile/Version.txt (\"version,V\", then path,MD5)\n"
                "and copies every file to DIR/Android/<path>",
                parsed.packaged_out)
        .option("--packaged-version", "V", "version of the packaged list (default: --version)", parsed.packaged_version)
        .flag("--keep-case",
              "keep every path as spelled in the folder (plain files read by\n"
              "path); by default all but the root \"Android\" are lower-cased,\n"
              "as the bundle loader asks for them",
              parsed.keep_case)
        .flag("--crlf", "end list lines with CR LF (the client reads both)", parsed.crlf)
        .flag("--lists-only", "write the lists, copy no file", parsed.lists_only)
        .option("--server-list-name", "NAME",
                "the server list's file name (default Version.txt; the on-demand\n"
                "folder's is Version_async.txt)",
                parsed.server_list_name)
        .option("--list-key", "FILE",
                "a list-signing private key (publish keygen --purpose lists; never\n"
                "a code-signing key): writes the signed metadata of the server's\n"
                "list beside it, as NAME.sig, with the SHA-256 and size of the list,\n"
                "of every file and of the patch index (--previous)",
                parsed.list_key)
        .option("--expires-in", "N(s|m|h|d)",
                "how long the signed metadata stays valid (default 7d): publish\n"
                "again before it runs out, or clients refuse the list",
                [&parsed, &expiry_given](const std::string& text) {
                    parsed.expires_in = parse_duration(text);
                    expiry_given = true;
                })
        .option("--published-at", "SECONDS", "the publication time, seconds since 1970 UTC (default now)",
                [&parsed](const std::string& text) { parsed.published_at = parse_seconds(text); });
    // The patch switches are declared beside the code that uses them, and fill the nested
    // PublishOptions in the same way.
    tools::patches::add_options(line, parsed.patches);
}

// What the options mean together; throws UsageError.
void check(Arguments& parsed, bool expiry_given) {
    // Without a key no metadata is written, so a lifetime or publication time would silently do
    // nothing; the combination is refused instead.
    if (parsed.list_key.empty() && (expiry_given || parsed.published_at))
        throw UsageError("--expires-in and --published-at need --list-key");
    if (!parsed.list_key.empty() && parsed.server_out.empty())
        throw UsageError("--list-key signs the server's list: give --server-out");
    // The name is joined to the output folder and to the suffixes of the index and the metadata,
    // so it has to be a plain file name without separators.
    if (!list_metadata::is_valid_list_name(parsed.server_list_name))
        throw UsageError("--server-list-name must be 1 to 64 of letters, digits, '.', '_', '-'");
    if (parsed.resources.empty()) throw UsageError("--resources is required");
    if (parsed.version.empty()) throw UsageError("--version is required");
    if (parsed.server_out.empty() && parsed.packaged_out.empty())
        throw UsageError("give --server-out, --packaged-out or both");
    if (!parsed.patches.previous.empty() && parsed.server_out.empty())
        throw UsageError("--previous needs --server-out");
    // This follows the test that --version is present and precedes the loop, so both versions are
    // set by the time they are checked.
    if (parsed.packaged_version.empty()) parsed.packaged_version = parsed.version;
    // The version goes into the first line of a list as "version,X". A comma there would add a
    // field and a line end would add a line, so both are refused along with spaces and tabs.
    for (const std::string* version : {&parsed.version, &parsed.packaged_version})
        if (!is_version_text(*version) || version->find_first_of(" \t\r\n,") != std::string::npos)
            throw UsageError("\"" + resource_list::printable(*version) +
                             "\" is not a version (2 to 4 numbers joined by \".\")");
}

// One published file, as collect records it. The lists, the copies, the patches and the signed
// metadata are all made from the same entries, so they agree on path, hash and size.
struct Entry {
    std::string path;  // as listed
    fs::path file;     // in the resource folder
    std::string md5;
    std::int64_t size = 0;
    // Stays zeroed unless a list key was given, since hashing costs another read of the file. Code
    // that uses it must run under the same condition, as signed_metadata does.
    engine::files::Sha256Digest sha256{};  // when the list is signed
};

std::string lower(std::string text) {
    // std::tolower is undefined for negative values, which a plain char can hold for bytes above
    // 127; hence the cast to unsigned char first.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Finds the files to publish in two passes. The first walks the folder and checks the names, so a
// bad or clashing name stops the run before any file is hashed. The second hashes the files in
// path order, whatever order the file system returned them in. An empty folder yields no entries
// and is not an error.
std::vector<Entry> collect(const Arguments& args) {
    fs::path root(args.resources);
    if (!fs::is_directory(root)) throw std::runtime_error("the resource folder " + args.resources + " does not exist");
    std::map<std::string, fs::path> by_path;  // sorted: the lists come out in a stable order
    std::map<std::string, std::string> spelled;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // Folders have no line of their own in the lists; they show up as part of the paths of the
        // files in them.
        if (!it->is_regular_file()) continue;
        // generic_string joins the parts with "/" on every platform, which is the form the lists
        // use.
        std::string found = it->path().lexically_relative(root).generic_string();
        // The condition groups as (keep_case or found is "Android"), then the choice. The
        // exception is for the file at the root alone: "Android" stays, while "UI/Main.ab" becomes
        // "ui/main.ab" and "sub/Android" becomes "sub/android".
        std::string path = args.keep_case || found == "Android" ? found : lower(found);
        // The path is tested as it will be listed, but the message shows the spelling found in the
        // folder, so that the publisher can locate the file.
        if (auto problem = resource_list::path_problem(path))
            throw std::runtime_error("\"" + resource_list::printable(found) + "\": " + *problem);
        // A comma would shift the MD5 and size to other fields. "?" and "#" end the path part of a
        // URL, and "%" starts an escape there.
        if (auto bad = path.find_first_of(",?#% "); bad != std::string::npos)
            throw std::runtime_error("\"" + resource_list::printable(found) + "\": the character '" +
                                     path.substr(bad, 1) + "' would break the list or the download address");
        // Both usual list names are reserved whichever one this run writes, together with the name
        // given by --server-list-name and the metadata names of all three. Otherwise a published
        // file and a list could overwrite each other in the output folder.
        for (const char* list : {"Version.txt", "Version_async.txt"})
            if (path == list || path == std::string(list) + std::string(list_metadata::kFileSuffix) ||
                path == args.server_list_name ||
                path == args.server_list_name + std::string(list_metadata::kFileSuffix))
                throw std::runtime_error("\"" + found + "\": a list or its signed metadata is written under that name");
        // Lower-casing can bring two files together: "UI.ab" and "ui.ab" would both be listed as
        // "ui.ab". emplace keeps the first spelling, so the error can name both files; without the
        // check one of them would be dropped unnoticed.
        auto [it_spelled, added] = spelled.emplace(path, found);
        if (!added)
            throw std::runtime_error("\"" + found + "\" and \"" + it_spelled->second + "\" are both listed as \"" +
                                     path + "\"");
        by_path.emplace(path, it->path());
    }
    std::vector<Entry> entries;
    for (const auto& [path, file] : by_path) {
        Entry entry;
        entry.path = path;
        entry.file = file;
        entry.md5 = engine::files::md5_file_hex(file.string());
        entry.size = engine::files::file_size(file.string());
        if (!args.list_key.empty()) entry.sha256 = engine::files::sha256_file(file.string());
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Copies the entries below folder under their listed, possibly lower-cased, paths and overwrites
// older copies. Files there that belong to no entry are left alone.
void copy_into(const std::vector<Entry>& entries, const fs::path& folder) {
    for (const auto& entry : entries) {
        fs::path target = folder / entry.path;
        std::error_code same_error;
        // Source and target are the same file when the output folder is the resource folder
        // itself, and copy_file would report an error for that. The existence test comes first
        // because on a fresh output folder there is nothing to compare.
        if (fs::exists(target) && fs::equivalent(target, entry.file, same_error)) continue;
        fs::create_directories(target.parent_path());
        fs::copy_file(entry.file, target, fs::copy_options::overwrite_existing);
    }
}

void write_list(const fs::path& file, const std::string& text) {
    // The folder may not exist yet: with --lists-only nothing has been copied, and VersionFile is
    // not a folder that copy_into makes.
    fs::create_directories(file.parent_path());
    engine::files::write_atomic(file.string(), text);
}

// Has to yield the same file that publish_patches writes: the list name plus the index suffix,
// directly in the server folder. write_patches removes it and signed_metadata hashes it through
// this name.
std::string patch_index_file(const Arguments& args) {
    return args.server_out + "/" + args.server_list_name + std::string(patch_index::kFileSuffix);
}

// Before the list, so that it never names a patch that is not there yet.
void write_patches(const std::vector<Entry>& entries, const Arguments& args) {
    const std::string index = patch_index_file(args);
    if (args.patches.previous.empty()) {
        // signed_metadata tests whether this file exists, so removing it also keeps a stale index
        // out of the signed metadata.
        engine::files::remove(index);  // an earlier publication's, which no longer matches
        return;
    }
    std::vector<tools::patches::PublishedFile> files;
    for (const auto& entry : entries) files.push_back({entry.path, entry.file.string(), entry.md5, entry.size});
    // Patches are written even with --lists-only; that flag governs the copying of the published
    // files.
    tools::patches::publish_patches(files, args.server_out, args.server_list_name, args.version, args.patches);
}

// The signed metadata of the server's list, whose text is `list`.
std::string signed_metadata(const Arguments& args, const std::string& private_pem, const std::vector<Entry>& entries,
                            const std::string& list) {
    list_metadata::ListMetadata metadata;
    metadata.list_name = args.server_list_name;
    metadata.version = args.version;
    // The clock is read only through this fallback. With --published-at the time is fixed, so a
    // repeated run can state the same one.
    metadata.published = args.published_at.value_or(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    // Counted from the publication time, not from the moment of the run: published 1000000 with
    // the default lifetime expires at 1604800. A --published-at far in the past can therefore give
    // metadata that has already run out.
    metadata.expires = metadata.published + args.expires_in;
    // Hash and size are taken from the text in memory, which run later passes unchanged to
    // write_list. Anything that alters the text after this point, line ends included, would make
    // the signature fail to match.
    metadata.list_sha256 = engine::files::sha256_text(list);
    metadata.list_size = static_cast<std::int64_t>(list.size());
    for (const auto& entry : entries) metadata.files.push_back({entry.path, entry.sha256, entry.size});
    // The index written just before: a client takes no patch from an index the key did not sign.
    if (const std::string index = patch_index_file(args); engine::files::is_file(index))
        metadata.patch_index =
            list_metadata::SignedBytes{engine::files::sha256_file(index), engine::files::file_size(index)};
    return tools::sign_list_metadata(private_pem, std::move(metadata));
}

// Parses, checks, collects, then writes the server's output followed by the packaged one. Mistakes
// in the options end in a usage error; failures while working print a message and return 1,
// leaving in place whatever was written up to then.
int run(const std::vector<std::string>& raw) {
    Arguments args;
    bool expiry_given = false;
    engine::cli::CommandLine line("publish lists", kSynopsis, kDescription, kNotes);
    describe(line, args, expiry_given);
    // A value here means the command line has already settled the outcome, and it becomes the exit
    // status.
    if (auto status = line.parse_or_exit(raw)) return *status;
    try {
        check(args, expiry_given);
    } catch (const UsageError& error) {
        return line.usage_error(error.what());
    }
    try {
        // The key is checked before any file is read: a code-signing key never signs a list.
        std::string private_pem;
        if (!args.list_key.empty()) {
            private_pem = tools::read_private_key_file(args.list_key);
            if (tools::key_purpose_of(private_pem) != tools::KeyPurpose::Lists)
                throw std::runtime_error(args.list_key +
                                         " is not a list-signing key (make one with publish keygen "
                                         "--purpose lists; a code-signing key never signs lists)");
            // The returned text is dropped. The call matters for what it may throw: an error about
            // the key ends the run here, before the folder is hashed.
            tools::public_key_hex_of(private_pem);
        }
        auto entries = collect(args);
        const std::string end = args.crlf ? "\r\n" : "\n";
        if (!args.server_out.empty()) {
            // The list is built as one string first, because the signing and the file both need
            // exactly these bytes. A file of 2048 bytes gives "ui/main.ab,MD5,2048" and the line
            // end.
            std::string text = "version," + args.version + end;
            for (const auto& entry : entries)
                text += entry.path + "," + entry.md5 + "," + std::to_string(entry.size) + end;
            // Files go out before the list, so a copy that fails stops the run before a new list
            // names files that are not there.
            if (!args.lists_only) copy_into(entries, args.server_out);
            write_patches(entries, args);
            const fs::path list = fs::path(args.server_out) / args.server_list_name;
            // Signing comes after write_patches, because the metadata covers the index, and before
            // write_list, so an error while signing leaves the earlier list in place. An empty
            // string means that no key was given.
            std::string metadata =
                private_pem.empty() ? std::string() : signed_metadata(args, private_pem, entries, text);
            write_list(list, text);
            std::printf("%s: %zu files, version %s\n", list.c_str(), entries.size(), args.version.c_str());
            const fs::path signed_file = list.string() + std::string(list_metadata::kFileSuffix);
            if (metadata.empty()) {
                engine::files::remove(signed_file.string());  // an older signing would not match
            } else {
                write_list(signed_file, metadata);
                std::printf("%s: signed, valid for %lld s\n", signed_file.c_str(),
                            static_cast<long long>(args.expires_in));
            }
        }
        if (!args.packaged_out.empty()) {
            // Same entries and order as the server's list, but without the size field and with its
            // own version.
            std::string text = "version," + args.packaged_version + end;
            for (const auto& entry : entries) text += entry.path + "," + entry.md5 + end;
            // The listed paths are kept below the extra "Android" folder, so the manifest bundle
            // ends up as Android/Android.
            if (!args.lists_only) copy_into(entries, fs::path(args.packaged_out) / "Android");
            // This name is fixed; --server-list-name affects the server's list alone.
            fs::path list = fs::path(args.packaged_out) / "VersionFile" / "Version.txt";
            write_list(list, text);
            std::printf("%s: %zu files, version %s\n", list.c_str(), entries.size(), args.packaged_version.c_str());
        }
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "publish lists: %s\n", error.what());
        return 1;
    }
}

}  // namespace

int tools::lists_command(const std::vector<std::string>& args) { return run(args); }
