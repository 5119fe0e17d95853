// The sample game's update (the build publishes v1 packaged and v2 on the server): the bytes a
// fresh install downloads without patches (every file whose packaged copy differs, whole) and
// with them (a patch against the packaged copy where the publisher would keep one, that is,
// where it saves at least 20 %). Goal: with patches at most half the bytes.
// For reference, the same for the signed game modules themselves (v1 -> v2 before they go into
// their bundle): what a patch can save where the bytes are not encrypted.
//
//   bench-patch-sample-game [--help] [EXAMPLES_FOLDER]   (default: this build's examples/)
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/fs/Files.h"
#include "game/update/ResourceList.h"
#include "tools/patches/PatchMaker.h"
#include "tools/patches/PatchPublisher.h"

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

// The patch's size, or the whole file's when no patch saves enough.
std::int64_t bytes_for(const fs::path& old_file, const fs::path& new_file, bool* patched) {
    auto old_bytes = engine::files::read_bytes(old_file.string());
    auto new_bytes = engine::files::read_bytes(new_file.string());
    auto whole = static_cast<std::int64_t>(new_bytes.size());
    auto made = tools::patches::make_patch(old_bytes, new_bytes);
    tools::patches::PublishOptions defaults;
    *patched = made && static_cast<std::int64_t>(made->bytes.size()) * 100 <= whole * (100 - defaults.min_saving_percent);
    return *patched ? static_cast<std::int64_t>(made->bytes.size()) : whole;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("usage: bench-patch-sample-game [EXAMPLES_FOLDER]\n\nCompares the bytes of the sample game's update "
                    "from the packaged v1 to the\nserver's v2 with and without delta patches (goal: at most half).\n");
        return 0;
    }
    fs::path examples = argc > 1 ? fs::path(argv[1]) : fs::path(TORVA_BINARY_DIR) / "examples";
    try {
        auto packaged = list_md5s(examples / "packaged/VersionFile/Version.txt");
        auto server = list_md5s(examples / "server/Version.txt");
        std::int64_t without = 0, with = 0;
        int changed = 0, patched_count = 0;
        for (const auto& [path, md5] : server) {
            auto found = packaged.find(path);
            if (found != packaged.end() && found->second == md5) continue;
            fs::path new_file = examples / "server" / path;
            without += engine::files::file_size(new_file.string());
            ++changed;
            if (found == packaged.end()) {
                with += engine::files::file_size(new_file.string());
                continue;
            }
            bool patched = false;
            std::int64_t bytes = bytes_for(examples / "packaged/Android" / path, new_file, &patched);
            with += bytes;
            patched_count += patched;
            std::printf("  %s: %lld bytes whole, %s\n", path.c_str(),
                        static_cast<long long>(engine::files::file_size(new_file.string())),
                        patched ? ("a patch of " + std::to_string(bytes) + " bytes").c_str()
                                : "no patch saves 20 % (an encrypted bundle under a key derived from its content "
                                  "differs in every byte)");
        }
        double ratio = without ? static_cast<double>(with) / static_cast<double>(without) : 1.0;
        std::printf("sample game v1 -> v2: %d changed files, %lld bytes without patches, %lld with (%d patches): "
                    "ratio %.3f (goal <= 0.5) %s\n",
                    changed, static_cast<long long>(without), static_cast<long long>(with), patched_count, ratio,
                    ratio <= 0.5 ? "PASS" : "SHORT");

        bool patched = false;
        fs::path v1 = examples / "modules/v1/game.dll.bytes", v2 = examples / "modules/v2/game.dll.bytes";
        std::int64_t module_bytes = bytes_for(v1, v2, &patched);
        std::printf("for reference, the signed module before its bundle: %lld bytes whole, %lld with a patch (%.4f)\n",
                    static_cast<long long>(engine::files::file_size(v2.string())), static_cast<long long>(module_bytes),
                    static_cast<double>(module_bytes) / static_cast<double>(engine::files::file_size(v2.string())));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench-patch-sample-game: %s (build the examples first)\n", error.what());
        return 1;
    }
    return 0;
}
