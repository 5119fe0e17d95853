// "publish lists --previous": which files get patches, from which earlier copies, where they lie,
// and that each one applied to its base gives the listed bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "engine/bundle/BundleWriter.h"
#include "engine/bundle/ByteSource.h"
#include "engine/patch/BundlePatch.h"
#include "game/update/PatchIndex.h"
#include "support/TestPaths.h"
#include "tests/patch/PatchFixtures.h"
#include "tools/upload/ProcessRunner.h"

namespace patch_tests {
namespace {

namespace fs = std::filesystem;

// Runs the built publish program with "lists" on folders made in a temporary directory, as a
// release would, and checks what it leaves on disk. Each test publishes an earlier version, passes
// its output folder to a later run as --previous, then reads Version.txt.patches and applies each
// listed patch to the earlier copy. The order matters: a --previous folder must already hold a
// published list. The last test covers earlier folders and options that are refused, with the exit
// code for each.
std::string publish_path() { return std::string(TORVA_BINARY_DIR) + "/bin/publish"; }

// Puts the program and "lists" in front, so callers pass options alone. The time limit of 120
// seconds keeps a hanging child from blocking the test run.
tools::ProcessResult publish(std::vector<std::string> args) {
    args.insert(args.begin(), {publish_path(), "lists"});
    return tools::run_process(args, {.timeout_seconds = 120});
}

void write_bytes(const fs::path& file, const Bytes& bytes) {
    fs::create_directories(file.parent_path());
    // The stream is a temporary that is closed at the end of this statement, so the bytes are on
    // disk before a child process is started to read them.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes read_bytes(const fs::path& file) { return engine::files::read_bytes(file.string()); }

// Gives paths relative to the folder with forward slashes, so they compare equal to the paths in
// an index. A missing folder gives an empty result instead of the exception the iterator would
// throw.
std::vector<std::string> files_below(const fs::path& folder) {
    std::vector<std::string> found;
    if (!fs::exists(folder)) return found;
    for (const auto& item : fs::recursive_directory_iterator(folder))
        if (item.is_regular_file()) found.push_back(item.path().lexically_relative(folder).generic_string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(found.begin(), found.end());
    return found;
}

TEST(PublishPatches, WritesAPatchPerEarlierCopyThatSavesEnough) {
    testing_support::TempDir dir;
    const fs::path root = dir.path();
    // Each version is edited from the one before, so the newest still shares most of its bytes
    // with both earlier copies and a patch from either is small.
    const Bytes module_v0 = random_bytes(100000, 1), module_v1 = edited(module_v0, 8, 2),
                module_v2 = edited(module_v1, 8, 3);
    // Two unrelated random blocks under one path: the file did change and is large enough, but its
    // old copy is of no help in building the new one.
    const Bytes noise_v1 = random_bytes(50000, 4), noise_v2 = random_bytes(50000, 5);
    const Bytes same = random_bytes(40000, 6);
    // v0: the packaged folder; v1: the last server folder; v2: this publication.
    write_bytes(root / "r0/appres/game.bytes", module_v0);
    write_bytes(root / "r1/appres/game.bytes", module_v1);
    write_bytes(root / "r1/noise.bytes", noise_v1);
    write_bytes(root / "r1/same.bytes", same);
    // 100 bytes lie below the --patch-min-size of 1000 used further down, so this file gets no
    // patch although its contents change from 'a' to 'b'.
    write_bytes(root / "r1/small.txt", Bytes(100, 'a'));
    write_bytes(root / "r2/appres/game.bytes", module_v2);
    write_bytes(root / "r2/noise.bytes", noise_v2);
    write_bytes(root / "r2/same.bytes", same);
    write_bytes(root / "r2/small.txt", Bytes(100, 'b'));
    write_bytes(root / "r2/new.bytes", random_bytes(60000, 7));
    // ASSERT_EQ leaves the enclosing function with a bare return, so this lambda has to return
    // void.
    auto step = [&](std::vector<std::string> args) {
        auto result = publish(std::move(args));
        ASSERT_EQ(result.exit_code, 0) << result.err;
    };
    step({"--resources", (root / "r0").string(), "--version", "1.0", "--packaged-out", (root / "packaged").string()});
    step({"--resources", (root / "r1").string(), "--version", "1.1", "--server-out", (root / "server1").string()});
    // Both earlier outputs are given. The packaged one is named by its top folder although its
    // files lie below Android, as the base path in the loop shows.
    step({"--resources", (root / "r2").string(), "--version", "1.2", "--server-out", (root / "server2").string(),
          "--previous", (root / "server1").string(), "--previous", (root / "packaged").string(), "--patch-min-size",
          "1000"});

    auto reading = patch_index::read(engine::files::read_text((root / "server2/Version.txt.patches").string()));
    ASSERT_TRUE(reading.ok()) << reading.error;
    const auto& index = *reading.index;
    EXPECT_EQ(index.list_name, "Version.txt");
    EXPECT_EQ(index.version, "1.2");
    // game.bytes from both earlier copies; none for the unchanged, the new, the too small file,
    // nor for noise.bytes, whose patch would save nothing.
    ASSERT_EQ(index.entries.size(), 2u);
    std::vector<std::string> expected_files = {"Version.txt", "Version.txt.patches", "appres/game.bytes", "new.bytes",
                                               "noise.bytes", "same.bytes",          "small.txt"};
    for (const auto& entry : index.entries) {
        EXPECT_EQ(entry.path, "appres/game.bytes");
        EXPECT_EQ(entry.result_md5, md5_of(module_v2));
        EXPECT_EQ(entry.result_size, static_cast<std::int64_t>(module_v2.size()));
        // Entries of one path are sorted by base MD5, so which earlier copy comes first depends on
        // the hashes. The base file is therefore chosen by its MD5 and not by the position of the
        // entry.
        const bool from_packaged = entry.base_md5 == md5_of(module_v0);
        EXPECT_TRUE(from_packaged || entry.base_md5 == md5_of(module_v1));
        fs::path base =
            from_packaged ? root / "packaged/Android/appres/game.bytes" : root / "server1/appres/game.bytes";
        Bytes patch = read_bytes(root / "server2" / patch_index::patch_path(entry));
        EXPECT_EQ(static_cast<std::int64_t>(patch.size()), entry.patch_size);
        EXPECT_EQ(md5_of(patch), entry.patch_md5);
        // Less than a tenth of the result shows that the patch draws on its base and does not
        // simply carry the new file.
        EXPECT_LT(patch.size(), module_v2.size() / 10);
        // The result SHA-256 and base MD5 are taken from the index, so applying the patch also
        // tests these two fields and not the patch bytes alone.
        auto expected = expecting(module_v2);
        expected.result_sha256 = entry.result_sha256;
        expected.base_md5 = entry.base_md5;
        EXPECT_EQ(apply(base.string(), patch, expected, 1000, entry.window_log), module_v2);
        // The patches join the files expected in the server folder, so the comparison after the
        // loop finds both a missing patch and a stray file.
        expected_files.push_back(patch_index::patch_path(entry));
    }
    // Nothing else in the folder: no temporary file of an atomic write left behind.
    std::sort(expected_files.begin(), expected_files.end());
    EXPECT_EQ(files_below(root / "server2"), expected_files);

    // The default threshold (32 KiB) leaves the module out when it is smaller; publishing again
    // without --previous removes the old index.
    write_bytes(root / "r3/appres/game.bytes", Bytes(module_v2.begin(), module_v2.begin() + 30000));
    // No --patch-min-size here: 30000 bytes stay below the default of 32768, although server1
    // holds an earlier copy of the same path. The index is still written, with no entries.
    step({"--resources", (root / "r3").string(), "--version", "1.3", "--server-out", (root / "server3").string(),
          "--previous", (root / "server1").string()});
    EXPECT_TRUE(patch_index::read(engine::files::read_text((root / "server3/Version.txt.patches").string()))
                    .index->entries.empty());
    // The same server folder is used again, now without --previous. An index left over from the
    // first run would describe a publication that was made with other options.
    step({"--resources", (root / "r2").string(), "--version", "1.2", "--server-out", (root / "server2").string()});
    EXPECT_FALSE(fs::exists(root / "server2/Version.txt.patches"));
}

TEST(PublishPatches, BundlesGetSealedPatchesOfTheirPlainContentsWithTheBundleKey) {
    testing_support::TempDir dir;
    const fs::path root = dir.path();
    const std::string key = "kqtrBx47Hm803pe9";
    // The file ends in a line feed while the bundles are written with the bare key. The patch
    // below can be applied with the bare key, so the program must drop the line feed when it reads
    // the file.
    const std::string key_file = dir.write("keys/bundle.key", key + "\n");
    const Bytes module = random_bytes(200000, 8);
    // The new version carries a text the served patch must not show.
    const std::string secret = "the new level's secret ending";
    // Writes a bundle encrypted with the key. Only the edited module and the note differ between
    // the two versions, so their plain contents are close even though the encrypted files are not.
    auto bundle = [&](const fs::path& file, const Bytes& code, const std::string& text) {
        engine::BundleWriter writer;
        writer.add_text("game.dll", code);
        writer.add_text("Note", {text.begin(), text.end()});
        fs::create_directories(file.parent_path());
        writer.write(file.string(), key);
    };
    bundle(root / "r1/appres/game.dll.bytes", module, "an old note");
    bundle(root / "r2/appres/game.dll.bytes", edited(module, 5, 9), secret);
    auto step = [&](std::vector<std::string> args) {
        auto result = publish(std::move(args));
        ASSERT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out.find(key), std::string::npos);
    };
    step({"--resources", (root / "r1").string(), "--version", "1.0", "--packaged-out", (root / "packaged").string()});
    const std::vector<std::string> publish_v2 = {
        "--resources",  (root / "r2").string(),     "--version",  "1.1",
        "--server-out", (root / "server").string(), "--previous", (root / "packaged").string()};
    auto with = [&](std::vector<std::string> more) {
        auto args = publish_v2;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    // Reads the index from disk at each call, because every step publishes into the same server
    // folder and replaces it. The result is returned by value.
    auto index = [&] {
        return *patch_index::read(engine::files::read_text((root / "server/Version.txt.patches").string())).index;
    };

    // Without the key the encrypted bundles differ in every byte: no patch saves anything.
    step(publish_v2);
    EXPECT_TRUE(index().entries.empty());
    for (const auto& key_source :
         {std::vector<std::string>{"--bundle-key-file", key_file},
          std::vector<std::string>{"--settings", dir.write("settings.json", R"({"bundle_key": ")" + key + R"("})")}}) {
        // Both ways of giving the key, a key file and the settings file, must lead to the same
        // patch.
        step(with(key_source));
        ASSERT_EQ(index().entries.size(), 1u) << key_source[0];
        // This has to be a copy: index() returns a temporary that is gone after this statement,
        // and a reference into its entries would dangle.
        const auto entry = index().entries[0];
        EXPECT_EQ(entry.kind, patch_index::Kind::Bundle);
        const std::string base = (root / "packaged/Android/appres/game.dll.bytes").string();
        const std::string result = (root / "server/appres/game.dll.bytes").string();
        // The hashes in the index are those of the encrypted files as they lie on disk, although
        // the patch itself is made from the plain contents.
        EXPECT_EQ(entry.base_md5, engine::files::md5_file_hex(base));
        EXPECT_EQ(entry.result_md5, engine::files::md5_file_hex(result));
        const Bytes patch = read_bytes(root / "server" / patch_index::patch_path(entry));
        EXPECT_EQ(static_cast<std::int64_t>(patch.size()), entry.patch_size);
        EXPECT_LT(entry.patch_size, entry.result_size / 20);
        // The note is new in this version, so the patch must carry it. Searching the raw bytes
        // shows that it is not stored in the clear.
        EXPECT_EQ(std::search(patch.begin(), patch.end(), secret.begin(), secret.end()), patch.end());

        engine::MemoryByteSource source(std::make_shared<const std::string>(patch.begin(), patch.end()));
        Bytes made;
        // The sink appends because the output may arrive in several pieces. Sizes and hashes come
        // from the index entry, as they would for a client.
        engine::patch::apply_bundle_patch(
            base, source, key,
            {entry.base_size, entry.base_md5, entry.result_size, entry.result_md5, entry.result_sha256},
            [&made](const std::uint8_t* data, std::size_t size) { made.insert(made.end(), data, data + size); },
            entry.window_log);
        // Applying the patch must give the encrypted bundle byte for byte, not merely a bundle
        // with equal contents, since the lists name the MD5 of the file.
        EXPECT_EQ(made, read_bytes(result));
    }

    // The key is never taken from the command line, and a key file that holds none is refused.
    for (const auto& bad : {std::vector<std::string>{"--bundle-key", key},
                            std::vector<std::string>{"--bundle-key-file", dir.write("empty.key", "\n")}}) {
        auto refused = publish(with(bad));
        EXPECT_EQ(refused.exit_code, 2) << bad[0];
        // In the first case the key did stand on the command line, so the message about the
        // unknown option must not repeat its value.
        EXPECT_EQ(refused.err.find(key), std::string::npos);
    }
}

TEST(PublishPatches, RefusesEarlierFoldersItCannotUse) {
    testing_support::TempDir dir;
    dir.write("res/a.bytes", "a");
    const std::string res = dir.str() + "/res", out = dir.str() + "/server";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exit_code;
        const char* error;
    };
    // Exit code 2 stands for wrong options and 1 for a folder that cannot be used. The folder res
    // has no list at all, so the cases also fix the order of the checks: options come first, then
    // whether the folder is the one being written, then its list.
    const std::vector<Case> cases = {
        {"no list in the earlier folder", {"--server-out", out, "--previous", res}, 1, "has neither Version.txt"},
        {"the folder being written", {"--server-out", res, "--previous", res}, 1, "is the one being written"},
        {"no server folder", {"--packaged-out", out, "--previous", res}, 2, "--previous needs --server-out"},
        {"a share of 0", {"--server-out", out, "--previous", res, "--patch-min-saving", "0"}, 2, "1 to 99"},
        {"a window log of 31", {"--server-out", out, "--previous", res, "--patch-window-log", "31"}, 2, "10 to 30"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--resources", res, "--version", "1.0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto result = publish(args);
        EXPECT_EQ(result.exit_code, c.exit_code) << c.name << ": " << result.err;
        EXPECT_NE(result.err.find(c.error), std::string::npos) << c.name << ": " << result.err;
        // The cases share one output folder, so a list left behind by a refused run would show
        // here and in the cases after it.
        EXPECT_FALSE(fs::exists(out + "/Version.txt")) << c.name;
    }
}

}  // namespace
}  // namespace patch_tests
