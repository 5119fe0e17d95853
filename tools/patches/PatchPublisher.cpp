/*
 * Makes the delta patches of a publication and the index that lists them. The options name earlier
 * published folders; their lists are read into a map from path to distinct earlier copies.
 * publish_patches then goes through the new files, makes a patch from each usable earlier copy,
 * drops those that save too little, and applies the rest once as a trial before writing them. The
 * index is written last, after the patches it names. Bundles are patched by their plain contents
 * when a bundle key was given, other files byte by byte.
 */
#include "tools/patches/PatchPublisher.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <type_traits>

#include "engine/bundle/BundleImage.h"
#include "engine/bundle/ByteSource.h"
#include "engine/fs/Files.h"
#include "engine/fs/Sha256.h"
#include "engine/patch/BundlePatch.h"
#include "game/launch/DeploymentSettings.h"
#include "game/update/PatchIndex.h"
#include "game/update/ResourceList.h"
#include "tools/bundles/BundleBuilder.h"

namespace tools::patches {

namespace fs = std::filesystem;

namespace {

// Accepts a number only if the whole text was consumed and the value lies in the range, both ends
// included. Text that stoll rejects, including values too large for it, leaves used at 0 and gets
// the same message: for --patch-level, "0", "23" and "19x" are all refused with "from 1 to 22".
long long integer_option(const std::string& name, const std::string& text, long long low, long long high) {
    std::size_t used = 0;
    long long value = 0;
    try {
        value = std::stoll(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size() || value < low || value > high)
        throw engine::cli::UsageError(name + " needs a number from " + std::to_string(low) + " to " +
                                      std::to_string(high));
    return value;
}

std::string sha256_hex(const std::vector<std::uint8_t>& bytes) {
    return engine::files::sha256_hex(engine::files::sha256_bytes(bytes.data(), bytes.size()));
}

// An earlier copy as its list describes it. Neither the existence of the file nor its hash has
// been checked at this point; publish_patches does both before using it.
struct Base {
    std::string md5;
    std::string file;
};

// path -> the distinct earlier copies, in the order the folders were given.
std::map<std::string, std::vector<Base>> earlier_copies(const std::vector<std::string>& folders) {
    std::map<std::string, std::vector<Base>> copies;
    for (const auto& folder : folders) {
        fs::path root(folder);
        // The layouts are tried in turn: a server list, the on-demand list, then a packaged
        // folder. In the first two the files lie beside the list; in the packaged layout they lie
        // below Android, so files changes together with list.
        fs::path list = root / "Version.txt";
        fs::path files = root;
        if (!fs::is_regular_file(list)) list = root / "Version_async.txt";
        if (!fs::is_regular_file(list)) {
            list = root / "VersionFile" / "Version.txt";
            files = root / "Android";
        }
        if (!fs::is_regular_file(list))
            throw std::runtime_error("the earlier folder " + folder +
                                     " has neither Version.txt, Version_async.txt nor VersionFile/Version.txt");
        std::string text = engine::files::read_text(list.string());
        std::vector<std::string_view> fields;
        resource_list::for_each_line(text, [&](std::string_view line) {
            resource_list::split_fields(line, fields);
            // The header "version,X" has the same form as an entry, so it is told apart by its
            // first field.
            if (fields[0] == "version") return;
            std::string path(fields[0]);
            // In a packaged list the MD5 is the last field, so with CR LF lines a carriage return
            // can cling to it. Left there, it would make equal hashes compare as different.
            std::string md5 = resource_list::without_line_ends(resource_list::field(fields, 1, line));
            // The path is joined to the folder and read from disk below, so one that leads out of
            // the folder ends the run.
            if (resource_list::path_problem(path))
                throw std::runtime_error(list.string() + " lists a path outside its folder");
            auto& known = copies[path];
            // The same copy often appears in several earlier publications. Comparing hashes keeps
            // one base for it, the first found, so no patch is made twice.
            for (const auto& base : known)
                if (base.md5 == md5) return;
            known.push_back({md5, (files / path).string()});
        });
    }
    return copies;
}

}  // namespace

namespace {

// The bundle key from a key file or a settings file, once.
void take_bundle_key(PublishOptions& options, const std::string& option, const std::string& file) {
    // A key that is already set marks the earlier use of either switch. This relies on the test at
    // the end, which lets no empty key through.
    if (!options.bundle_key.empty())
        throw engine::cli::UsageError("give the bundle key once: --bundle-key-file or --settings");
    // Reading fails while the command line is being parsed, so whatever the loader throws is
    // turned into a UsageError that begins with the switch.
    try {
        options.bundle_key =
            option == "--settings" ? DeploymentSettings::load(file).bundle_key : tools::bundles::read_key_file(file);
    } catch (const std::exception& error) {
        throw engine::cli::UsageError(option + ": " + error.what());
    }
    if (options.bundle_key.empty()) throw engine::cli::UsageError(option + ": " + file + " gives no bundle key");
}

}  // namespace

void add_options(engine::cli::CommandLine& line, PublishOptions& options) {
    // Makes the setter for a numeric option of whatever type the target has; the range is checked
    // as long long before the cast. The setter refers to the field itself, so options must outlive
    // the parse.
    auto integer = [](const char* name, long long low, long long high, auto& target) {
        return [name, low, high, &target](const std::string& text) {
            target = static_cast<std::remove_reference_t<decltype(target)>>(integer_option(name, text, low, high));
        };
    };
    // Repeated uses are added in order, and that order decides the order of the bases and of the
    // patches made from them.
    line.option("--previous", "DIR",
                "(repeatable) an earlier published server folder (DIR/Version.txt)\n"
                "or packaged folder (DIR/VersionFile/Version.txt): for each file\n"
                "whose copy there differs, a delta patch below\n"
                "<server-out>/patches/ and the index beside the list\n"
                "(<server-out>/Version.txt.patches)",
                [&options](const std::string& folder) { options.previous.push_back(folder); })
        .option("--patch-min-size", "BYTES", "smaller files get no patch (default 32768)",
                integer("--patch-min-size", 0, patch_index::kMaxFileSize, options.min_size))
        .option("--patch-min-saving", "PCT",
                "a patch is kept when it saves at least PCT % of the file\n"
                "(1 to 99, default 20)",
                integer("--patch-min-saving", 1, 99, options.min_saving_percent))
        .option("--patch-level", "N", "zstd level of the patches (1 to 22, default 19)",
                integer("--patch-level", 1, 22, options.settings.level))
        .option("--patch-window-log", "N",
                "largest decoder window a patch may need, log2 of its bytes\n"
                "(10 to 30, default 27, the client's limit); larger files get none",
                integer("--patch-window-log", engine::patch::kMinWindowLog, engine::patch::kMaxWindowLog,
                        options.settings.window_log_max))
        .option("--bundle-key-file", "FILE",
                "the bundle key (alone on the first line of FILE): a bundle whose\n"
                "earlier copy is a bundle too gets a patch of its plain contents,\n"
                "sealed under the key (a patch of the encrypted files saves nothing)",
                [&options](const std::string& file) { take_bundle_key(options, "--bundle-key-file", file); })
        .option("--settings", "FILE",
                "or the bundle_key of a deployment settings file\n"
                "(the key is never taken from the command line)",
                [&options](const std::string& file) { take_bundle_key(options, "--settings", file); });
}

Summary publish_patches(const std::vector<PublishedFile>& files, const std::string& server_out,
                        const std::string& list_name, const std::string& version, const PublishOptions& options) {
    for (const auto& folder : options.previous) {
        std::error_code error;
        // Writing into an earlier folder would mix its old files and list with the new ones. The
        // error code is ignored on purpose: an output folder that does not exist yet cannot be the
        // same folder. In publish lists the copying has already happened by the time this runs.
        if (fs::equivalent(folder, server_out, error))
            throw std::runtime_error("the earlier folder " + folder +
                                     " is the one being written: give a copy of the earlier publication");
    }
    // Every earlier list is read before the first patch is made, so a missing or malformed one
    // stops the run before any patch is written.
    auto copies = earlier_copies(options.previous);
    engine::files::create_directories(server_out);

    patch_index::PatchIndex index;
    index.list_name = list_name;
    index.version = version;
    Summary summary;
    for (const auto& file : files) {
        // rfind with position 0 tests for a prefix. A listed file in this folder could clash with
        // a patch written there.
        if (file.path.rfind(std::string(patch_index::kPatchFolder) + "/", 0) == 0)
            throw std::runtime_error("\"" + file.path + "\": the patches folder holds the patches, not listed files");
        if (file.size < options.min_size) continue;
        // A path without an earlier copy is new in this publication; clients fetch it whole.
        auto found = copies.find(file.path);
        if (found == copies.end()) continue;
        // Read at the first usable base and shared by the later ones, so a file that needs no
        // patch is not loaded.
        std::vector<std::uint8_t> result;
        for (const auto& base : found->second) {
            // Equal hashes mean the file did not change since that publication. A copy that is
            // listed but absent from the folder is passed over too, as when only the lists were
            // kept.
            if (base.md5 == file.md5 || !engine::files::is_file(base.file)) continue;
            auto old_bytes = engine::files::read_bytes(base.file);
            // Clients that hold the earlier file have the bytes its list named. A patch made from
            // a copy that has changed since would not fit them, so the copy is reported and
            // skipped, and the run goes on with the next base.
            if (engine::files::to_hex_lower(engine::files::md5_bytes(old_bytes.data(), old_bytes.size())) != base.md5) {
                std::fprintf(stderr, "publish lists: %s does not match its list; no patch from it\n",
                             base.file.c_str());
                continue;
            }
            if (result.empty()) result = engine::files::read_bytes(file.file);
            // Both sides must be bundles, since the patch is made between their plain images. If
            // either is not, or no key was given, the files are patched as they are.
            const bool bundles = !options.bundle_key.empty() && engine::bundle_image::looks_like_bundle(old_bytes) &&
                                 engine::bundle_image::looks_like_bundle(result);
            std::optional<MadePatch> made;
            if (bundles) {
                try {
                    // Takes file names rather than the bytes already read, because it opens the
                    // bundles itself. An ImageError costs this one patch; other exceptions end the
                    // run.
                    made = make_bundle_patch(base.file, file.file, options.bundle_key, options.settings);
                } catch (const engine::bundle_image::ImageError& error) {
                    std::fprintf(stderr, "publish lists: no bundle patch for %s: %s\n", file.path.c_str(),
                                 error.what());
                    continue;
                }
            } else {
                made = make_patch(old_bytes, result, options.settings);
            }
            if (!made) continue;  // needs a larger window than clients allow
            auto patch_size = static_cast<std::int64_t>(made->bytes.size());
            // The saving is tested in whole numbers, without rounding. For a file of 100000 bytes
            // and 20 %, the limit is 100000 * 80 = 8000000: a patch of 80000 bytes just reaches it
            // and is kept, one of 80001 is dropped.
            if (patch_size * 100 > file.size * (100 - options.min_saving_percent)) continue;

            patch_index::Entry entry;
            entry.kind = bundles ? patch_index::Kind::Bundle : patch_index::Kind::Bytes;
            entry.path = file.path;
            entry.base_md5 = base.md5;
            // Sizes and hashes here are those of the complete files on both sides, for bundles
            // too, where the patch itself works on the images.
            entry.base_size = static_cast<std::int64_t>(old_bytes.size());
            entry.result_md5 = file.md5;
            entry.result_size = file.size;
            entry.patch_md5 =
                engine::files::to_hex_lower(engine::files::md5_bytes(made->bytes.data(), made->bytes.size()));
            entry.patch_size = patch_size;
            entry.window_log = made->window_log;
            entry.base_sha256 = sha256_hex(old_bytes);
            entry.result_sha256 = sha256_hex(result);
            entry.patch_sha256 = sha256_hex(made->bytes);

            // What the client will do, once, before anything is kept.
            const engine::patch::PatchExpectation expected{entry.base_size, entry.base_md5, entry.result_size,
                                                           entry.result_md5, entry.result_sha256};
            // The rebuilt output is thrown away; the trial is run for the checks against expected.
            // An exception from it stops the publication before this patch is written.
            auto discard = [](const std::uint8_t*, std::size_t) {};
            engine::MemoryByteSource patch_source(
                std::make_shared<const std::string>(made->bytes.begin(), made->bytes.end()));
            if (bundles) {
                engine::patch::apply_bundle_patch(base.file, patch_source, options.bundle_key, expected, discard,
                                                  options.settings.window_log_max);
            } else {
                // The trial gets the same window limit as the patch was made with, in both
                // branches.
                engine::patch::PatchApplier check(base.file, expected, discard, options.settings.window_log_max);
                engine::patch::apply_from(check, patch_source);
            }

            // The path is derived from the entry, so its fields have to be filled in before this.
            fs::path target = fs::path(server_out) / patch_index::patch_path(entry);
            engine::files::create_directories(target.parent_path().string());
            engine::files::write_atomic(target.string(), made->bytes);
            std::printf("%s %s from %s: %lld of %lld bytes (%.1f %%)\n", bundles ? "bundle patch" : "patch",
                        file.path.c_str(), base.md5.c_str(), static_cast<long long>(patch_size),
                        static_cast<long long>(file.size),
                        file.size ? 100.0 * static_cast<double>(patch_size) / static_cast<double>(file.size) : 0.0);
            summary.patches += 1;
            summary.patch_bytes += patch_size;
            summary.whole_bytes += file.size;
            // The entry is moved away here, so its path and hashes must not be read after this
            // line.
            index.entries.push_back(std::move(entry));
        }
    }
    // Written even when no patch was kept, so the index then has no entries but still replaces an
    // earlier one. The name must match patch_index_file in ListsCommand.cpp, which finds the index
    // there to sign it.
    fs::path index_file = fs::path(server_out) / (list_name + std::string(patch_index::kFileSuffix));
    engine::files::write_atomic(index_file.string(), patch_index::write(index));
    std::printf("%s: %zu patches, %lld bytes for %lld\n", index_file.c_str(), summary.patches,
                static_cast<long long>(summary.patch_bytes), static_cast<long long>(summary.whole_bytes));
    return summary;
}

}  // namespace tools::patches
