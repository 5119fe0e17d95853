// The sample game's update (the build publishes v1 packaged and v2 on the server, with the
// patch index against the packaged copies): the bytes a fresh install downloads without
// patches (every file whose packaged copy differs, whole) and with them (the patch index, then
// the published patch for each file the index has one for from its packaged copy, every other
// file whole). Goal: with patches at most half the bytes. Each published patch is applied as
// the client applies it (a bundle patch opened with the deployment's bundle key, the result
// sealed again) and must give the server's file exactly.
// For reference: a plain patch of the encrypted bundle files, and one of the signed game
// modules themselves (v1 -> v2 before they go into their bundle).
//
//   bench-patch-sample-game [--help] [EXAMPLES_FOLDER]   (default: this build's examples/)
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/Verdict.h"
#include "engine/bundle/ByteSource.h"
#include "engine/fs/Files.h"
#include "engine/patch/BundlePatch.h"
#include "game/update/PatchIndex.h"
#include "game/update/ResourceList.h"
#include "tools/bundles/BundleBuilder.h"
#include "tools/patches/PatchMaker.h"

namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> list_md5s(const fs::path& list) {
    std::map<std::string, std::string> entries;
    std::string text = engine::files::read_text(list.string());
    std::vector<std::string_view> fields;
    resource_list::for_each_line(text, [&](std::string_view line) {
        resource_list::split_fields(line, fields);
        if (fields[0] != "version" && fields.size() > 1)
            entries[std::string(fields[0])] = resource_list::without_line_ends(fields[1]);
    });
    return entries;
}

std::int64_t plain_patch_size(const fs::path& old_file, const fs::path& new_file) {
    auto made = tools::patches::make_patch(engine::files::read_bytes(old_file.string()),
                                           engine::files::read_bytes(new_file.string()));
    return made ? static_cast<std::int64_t>(made->bytes.size()) : engine::files::file_size(new_file.string());
}

// Applies a published patch as the client does; its time in milliseconds.
double apply_published(const patch_index::Entry& entry, const fs::path& base, const fs::path& server,
                       const std::string& key) {
    auto patch = engine::FileByteSource::open((server / patch_index::patch_path(entry)).string());
    if (!patch) throw std::runtime_error("the published patch for " + entry.path + " is missing");
    const engine::patch::PatchExpectation expected{entry.base_size, entry.base_md5, entry.result_size, entry.result_md5,
                                                   entry.result_sha256};
    std::vector<std::uint8_t> made;
    auto out = [&made](const std::uint8_t* data, std::size_t size) { made.insert(made.end(), data, data + size); };
    const auto started = std::chrono::steady_clock::now();
    if (entry.kind == patch_index::Kind::Bundle) {
        engine::patch::apply_bundle_patch(base.string(), *patch, key, expected, out, entry.window_log);
    } else {
        engine::patch::PatchApplier applier(base.string(), expected, out, entry.window_log);
        engine::patch::apply_from(applier, *patch);
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    if (made != engine::files::read_bytes((server / entry.path).string()))
        throw std::runtime_error("the patch for " + entry.path + " does not make the server's file");
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf(
            "usage: bench-patch-sample-game [EXAMPLES_FOLDER]\n\nCompares the bytes of the sample game's update "
            "from the packaged v1 to the\nserver's v2 with and without its published delta patches (goal: at most "
            "half).\n");
        return 0;
    }
    fs::path examples = argc > 1 ? fs::path(argv[1]) : fs::path(TORVA_BINARY_DIR) / "examples";
    try {
        const fs::path server = examples / "server";
        auto packaged = list_md5s(examples / "packaged/VersionFile/Version.txt");
        auto listed = list_md5s(server / "Version.txt");
        const fs::path index_file = server / "Version.txt.patches";
        auto reading = patch_index::read(engine::files::read_text(index_file.string()));
        if (!reading.ok()) throw std::runtime_error(index_file.string() + ": " + reading.error);
        const std::string key = tools::bundles::read_key_file((examples / "keys/bundle.key").string());

        // The client fetches the index first, whenever a changed file has a packaged copy.
        std::int64_t without = 0, with = engine::files::file_size(index_file.string());
        int changed = 0, patched = 0;
        for (const auto& [path, md5] : listed) {
            auto found = packaged.find(path);
            if (found != packaged.end() && found->second == md5) continue;
            const fs::path new_file = server / path;
            const std::int64_t whole = engine::files::file_size(new_file.string());
            without += whole;
            ++changed;
            const auto* entry = found == packaged.end() ? nullptr : reading.index->find(path, found->second);
            if (!entry) {
                with += whole;
                std::printf("  %s: %lld bytes, whole (no patch)\n", path.c_str(), static_cast<long long>(whole));
                continue;
            }
            const fs::path base = examples / "packaged/Android" / path;
            const double ms = apply_published(*entry, base, server, key);
            with += entry->patch_size;
            ++patched;
            std::printf(
                "  %s: %lld bytes whole, a %s patch of %lld bytes (applied in %.1f ms; a plain patch of the "
                "files: %lld bytes)\n",
                path.c_str(), static_cast<long long>(whole),
                entry->kind == patch_index::Kind::Bundle ? "sealed bundle" : "plain",
                static_cast<long long>(entry->patch_size), ms,
                static_cast<long long>(plain_patch_size(base, new_file)));
        }
        const double ratio = without ? static_cast<double>(with) / static_cast<double>(without) : 1.0;
        bench::verdict(
            "sample game v1 -> v2 with patches against without",
            bench::format("%lld of %lld bytes (%d changed files, %d patched, index included): ratio %.4f",
                          static_cast<long long>(with), static_cast<long long>(without), changed, patched, ratio),
            "<= 0.5", ratio <= 0.5);

        fs::path v1 = examples / "modules/v1/game.dll.bytes", v2 = examples / "modules/v2/game.dll.bytes";
        const std::int64_t module_bytes = plain_patch_size(v1, v2);
        std::printf("for reference, the signed module before its bundle: %lld bytes whole, %lld with a patch (%.4f)\n",
                    static_cast<long long>(engine::files::file_size(v2.string())), static_cast<long long>(module_bytes),
                    static_cast<double>(module_bytes) / static_cast<double>(engine::files::file_size(v2.string())));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench-patch-sample-game: %s (build the examples first)\n", error.what());
        return 1;
    }
    return 0;
}
