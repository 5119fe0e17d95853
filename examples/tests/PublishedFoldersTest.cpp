// The folders the example build published (<build>/examples): every list is read with the
// client's own line rules and matches the files beside it; the server offers exactly the new
// game module; the bundles open with the deployment's key and carry signed modules; the
// settings templates and host profiles load once the game server's address is filled in; the
// server's lists carry metadata signed with the list-signing key.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/bundle/Bundle.h"
#include "engine/bundle/BundleManifest.h"
#include "engine/bundle/SpriteAtlas.h"
#include "engine/bundle/TextResource.h"
#include "engine/fs/Files.h"
#include "engine/hot/ModuleEnvelope.h"
#include "engine/scene/ObjectTemplate.h"
#include "game/hot/HotDllMgr.h"
#include "game/launch/DeploymentSettings.h"
#include "game/launch/GameDefine.h"
#include "game/testing/SystemTestAccess.h"
#include "game/update/ListTrust.h"
#include "game/update/PatchIndex.h"
#include "game/update/ResourceList.h"
#include "game/update/VersionMgr.h"
#include "host/HostProfile.h"
#include "tools/bundles/BundleBuilder.h"

namespace {

namespace fs = std::filesystem;

const fs::path kOut = fs::path(TORVA_BINARY_DIR) / "examples";
const std::string kGameBundle = "appres/hybrid/game.dll.bytes";

// The size is empty for lists read without a size column, and the size check is then skipped.
struct Entry {
    std::string md5;
    std::optional<std::int64_t> size;
};

// The version stays empty when the list has no version line, so comparing it with an expected
// version fails.
struct List {
    std::optional<std::string> version;
    std::map<std::string, Entry> entries;
};

// Reads a list as the client does; a duplicate path or a malformed line fails the test.
List read_list(const fs::path& file, bool with_size) {
    List list;
    std::vector<std::string_view> fields;
    const std::string text = engine::files::read_text(file.string());
    resource_list::for_each_line(text, [&](std::string_view line) {
        // The fields are views and the vector is reused for each line, so whatever is kept is
        // copied into strings.
        resource_list::split_fields(line, fields);
        // The version line returns early so that it isn't counted as a file entry.
        if (fields[0] == "version") {
            list.version = std::string(resource_list::field(fields, 1, line));
            return;
        }
        Entry entry;
        // Without a size column the hash is the last field, and a line end left on it would spoil
        // the comparison with the computed hash.
        entry.md5 = resource_list::without_line_ends(resource_list::field(fields, 1, line));
        if (with_size) entry.size = resource_list::parse_size(resource_list::field(fields, 2, line));
        std::string path(fields[0]);
        EXPECT_FALSE(resource_list::path_problem(path)) << file << ": " << path;
        EXPECT_TRUE(list.entries.emplace(path, entry).second) << file << ": " << path << " listed twice";
    });
    return list;
}

// Bundle paths are lower case while the names in code are not: "AppRes/Altas/Common" becomes
// "appres/altas/common".
std::string lower(std::string text) { return engine::lower_ascii(text); }

// Key files are compared and parsed without their line end. A file with no line feed is returned
// whole.
std::string first_line(const fs::path& file) {
    std::string text = engine::files::read_text(file.string());
    return text.substr(0, text.find('\n'));
}

// The bundle key is process-wide state, so the fixture sets it before each test and forgets it
// afterwards; no test can lean on a key left behind by another.
class PublishedFolders : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so an unbuilt target gives one
        // clear message instead of many missing files.
        ASSERT_TRUE(fs::is_directory(kOut)) << kOut << " is missing: build the examples_published target";
        engine::Bundles::set_key(tools::bundles::read_key_file((kOut / "keys/bundle.key").string()));
    }
    void TearDown() override { engine::TestAccess::forget_bundle_key(); }

    // Uses a non-fatal check because gtest's ASSERT macros need a function returning void. The
    // caller may therefore get null and has to test for it before loading an asset.
    static std::shared_ptr<engine::Bundle> open(const fs::path& folder, const std::string& bundle) {
        auto opened = engine::Bundle::open((folder / bundle).string());
        EXPECT_TRUE(opened) << folder / bundle << " does not open with the deployment's bundle key";
        return opened;
    }

    // Opens the named module's bundle and checks its envelope against the published signing key.
    // The caller supplies the buffer, so the module's bytes outlive the bundle and asset handles,
    // which end with this call.
    static engine::OpenedEnvelope module_in(const fs::path& folder, const std::string& name,
                                            std::vector<std::uint8_t>& bytes) {
        // The bundle path is lower-cased, but the asset inside is looked up by the name exactly as
        // given.
        auto bundle = open(folder, "appres/hybrid/" + lower(name) + ".bytes");
        auto asset = bundle ? bundle->load_asset<engine::TextResource>(name) : nullptr;
        EXPECT_TRUE(asset) << name << " is not a text asset of its bundle";
        if (asset) bytes = asset->bytes();
        return engine::open_envelope(bytes, first_line(kOut / "keys/signing.pub"));
    }
};

// Compares in both directions: each listed path must be a file with the listed hash, and each file
// in the folder must be listed or be one of the known companions.
TEST_F(PublishedFolders, EveryListMatchesTheFilesBesideIt) {
    struct Case {
        const char* list;
        const char* files;  // the folder the list's paths are relative to
        bool with_size;
        const char* version;
    };
    // The packaged list lies outside the folder it describes and has no sizes. The two server
    // lists lie inside theirs, so the folder walk below meets the list itself and has to pass over
    // it.
    const Case cases[] = {
        {"packaged/VersionFile/Version.txt", "packaged/Android", false, "1.0.3.1"},
        {"server/Version.txt", "server", true, "1.0.3.2"},
        {"server_async/Version_async.txt", "server_async", true, "1.0.3.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        const List list = read_list(kOut / c.list, c.with_size);
        EXPECT_EQ(list.version, c.version);
        ASSERT_TRUE(list.entries.count("Android")) << "the manifest bundle is listed as \"Android\"";
        const fs::path folder = kOut / c.files;
        for (const auto& [path, entry] : list.entries) {
            const fs::path file = folder / path;
            ASSERT_TRUE(fs::is_regular_file(file)) << file;
            EXPECT_EQ(entry.md5, engine::files::md5_file_hex(file.string())) << path;
            // The size is compared only where the list carries one, which leaves the hash alone to
            // vouch for the packaged files.
            if (entry.size) {
                EXPECT_EQ(*entry.size, engine::files::file_size(file.string())) << path;
            }
        }
        // Nothing is served or packed that the list, or the patch index beside it, does not name
        // (keys least of all).
        std::set<std::string> patches;
        const fs::path index = kOut / (std::string(c.list) + ".patches");
        if (fs::exists(index)) {
            auto reading = patch_index::read(engine::files::read_text(index.string()));
            ASSERT_TRUE(reading.ok()) << reading.error;
            // Patch files are named by the index rather than the list, so their paths are gathered
            // here for the walk to accept.
            for (const auto& entry : reading.index->entries) patches.insert(patch_index::patch_path(entry));
        }
        for (const auto& item : fs::recursive_directory_iterator(folder)) {
            if (!item.is_regular_file()) continue;
            // Made relative and written with forward slashes, to match the form of the list's
            // paths.
            const std::string path = item.path().lexically_relative(folder).generic_string();
            // Full paths are compared, not file names, so a stray copy of the list in a subfolder
            // would still be reported.
            if (folder / path == kOut / c.list || folder / path == index || patches.count(path)) continue;
            // with_size marks the two server lists, which have signed metadata beside them. A
            // signature next to the packaged list gets no such exception.
            if (c.with_size && folder / path == kOut / (std::string(c.list) + ".sig")) continue;
            EXPECT_TRUE(list.entries.count(path)) << path << " lies in " << folder << " but is not listed";
        }
    }
}

TEST_F(PublishedFolders, TheServerOffersANewerListWhereOnlyTheGameModuleChanged) {
    const List packaged = read_list(kOut / "packaged/VersionFile/Version.txt", false);
    const List server = read_list(kOut / "server/Version.txt", true);
    ASSERT_TRUE(packaged.version && server.version);
    EXPECT_GT(compare_version_texts(*server.version, *packaged.version), 0);

    std::vector<std::string> needed = {"Android", lower("AppRes/Entry/GameEntry") + engine::kObjectTemplateSuffix,
                                       lower("AppRes/Altas/Common") + engine::kSpriteAtlasSuffix};
    for (const auto& name : HotDllMgr::AOTMetaAssemblyNames)
        needed.push_back("appres/hybrid/" + lower(name) + ".bytes");
    needed.push_back("appres/hybrid/" + lower(HotDllMgr::hotPath[0]) + ".bytes");
    // Ties the constant to the path derived from hotPath, so the final comparison can't go on
    // checking an outdated name.
    ASSERT_EQ(needed.back(), kGameBundle);
    for (const auto& path : needed) {
        EXPECT_TRUE(packaged.entries.count(path)) << path;
        EXPECT_TRUE(server.entries.count(path)) << path;
    }

    std::vector<std::string> changed;
    for (const auto& [path, entry] : server.entries) {
        auto found = packaged.entries.find(path);
        // Fatal, because the iterator is dereferenced on the next line.
        ASSERT_NE(found, packaged.entries.end()) << path << " is on the server only";
        if (found->second.md5 != entry.md5) changed.push_back(path);
    }
    // The loop has shown that each server path is also packaged; equal counts then prove that the
    // two sets of paths are the same.
    EXPECT_EQ(server.entries.size(), packaged.entries.size());
    // The manifest bundle "Android" is among the compared entries, so it too must be byte for byte
    // the same in both builds, or it would show up here.
    EXPECT_EQ(changed, std::vector<std::string>{kGameBundle});
}

TEST_F(PublishedFolders, BundlesCarryTheEntryTheAtlasAndModulesSignedWithTheDeploymentKey) {
    const fs::path packaged = kOut / "packaged/Android";
    const fs::path server = kOut / "server";

    auto entry_bundle = open(packaged, "appres/entry/gameentry.tpl");
    // A bundle that fails to open yields a null asset, so the one check below covers both
    // failures. The same pattern is used for the other bundles.
    auto entry = entry_bundle ? entry_bundle->load_asset<engine::ObjectTemplate>("GameEntry") : nullptr;
    ASSERT_TRUE(entry);
    // This must be the name under which the sample game module registers its component. A missing
    // key makes at() throw, which gtest reports as a failure.
    EXPECT_EQ(entry->tree().at("components").at(0).at("type"), "SampleGame");

    auto atlas_bundle = open(packaged, "appres/altas/common.atlas");
    auto atlas = atlas_bundle ? atlas_bundle->load_asset<engine::SpriteAtlas>("Common") : nullptr;
    ASSERT_TRUE(atlas);
    EXPECT_EQ(atlas->sprite_count(), 2u);
    EXPECT_TRUE(atlas->get_sprite("Coin"));

    auto manifest_bundle = open(packaged, "Android");
    auto manifest = manifest_bundle
                        ? manifest_bundle->load_asset<engine::BundleManifest>(engine::BundleManifest::kAssetName)
                        : nullptr;
    ASSERT_TRUE(manifest);
    // One less than the list, because the list also names the manifest bundle, which does not
    // count itself.
    EXPECT_EQ(manifest->get_all_bundles().size(),
              read_list(kOut / "packaged/VersionFile/Version.txt", false).entries.size() - 1);

    struct Case {
        fs::path folder;
        std::string name;
        engine::ModuleKind kind;
        std::string version;
    };
    // Metadata modules carry version 1.0.0 in both folders, while the game module goes from 1.0.0
    // to 2.0.0. With four metadata names, for instance, that makes ten cases.
    std::vector<Case> cases;
    for (const auto& name : HotDllMgr::AOTMetaAssemblyNames) {
        cases.push_back({packaged, name, engine::ModuleKind::Metadata, "1.0.0"});
        cases.push_back({server, name, engine::ModuleKind::Metadata, "1.0.0"});
    }
    cases.push_back({packaged, HotDllMgr::hotPath[0], engine::ModuleKind::Game, "1.0.0"});
    cases.push_back({server, HotDllMgr::hotPath[0], engine::ModuleKind::Game, "2.0.0"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.string() + " " + c.name);
        std::vector<std::uint8_t> bytes;
        auto opened = module_in(c.folder, c.name, bytes);
        ASSERT_TRUE(opened.ok()) << opened.reason;
        EXPECT_EQ(opened.header.kind, c.kind);
        // The name comes from the module's own header, so a correctly signed module stored under
        // another module's name is caught.
        EXPECT_EQ(opened.header.name, c.name);
        EXPECT_EQ(opened.header.version, c.version);
    }
}

TEST_F(PublishedFolders, TheOnDemandSetHasItsOwnManifestWithTheTemplateAndItsText) {
    const fs::path folder = kOut / "server_async";
    auto manifest_bundle = open(folder, "Android");
    auto manifest = manifest_bundle
                        ? manifest_bundle->load_asset<engine::BundleManifest>(engine::BundleManifest::kAssetName)
                        : nullptr;
    ASSERT_TRUE(manifest);
    // Equality also rules out extra dependencies: the template needs its note and nothing else.
    EXPECT_EQ(manifest->get_direct_dependencies("appres/ondemand/reward.tpl"),
              std::vector<std::string>{"appres/ondemand/rewardnote.txt"});

    auto reward_bundle = open(folder, "appres/ondemand/reward.tpl");
    auto reward = reward_bundle ? reward_bundle->load_asset<engine::ObjectTemplate>("Reward") : nullptr;
    ASSERT_TRUE(reward);
    EXPECT_EQ(reward->tree().at("components").at(0).at("type"), "SampleReward");
    auto note_bundle = open(folder, "appres/ondemand/rewardnote.txt");
    EXPECT_TRUE(note_bundle && note_bundle->load_asset<engine::TextResource>("RewardNote"));

    // The client derives the on-demand address from the resource address, so the folder names
    // must follow its rule: served side by side, ".../server/" gives ".../server_async/".
    SystemTestAccess::Reset<GameDefine>();
    // The middle part is taken from the real folder, "examples", so the expected address below is
    // tied to where the set was published.
    GameDefine::ResURL = "http://127.0.0.1:8080/" + folder.parent_path().filename().string() + "/server/";
    const std::string derived = GameDefine::ResURL_Async();
    // ResURL is static, so it is reset again once the result is copied, and later tests don't see
    // this address.
    SystemTestAccess::Reset<GameDefine>();
    EXPECT_EQ(derived, "http://127.0.0.1:8080/examples/server_async/");
}

// Checks each server list twice with the same text and metadata: it must be accepted with the
// list-signing key and refused with the module key.
TEST_F(PublishedFolders, TheServersListsAreSignedWithTheListKeyAndNotTheModuleKey) {
    const auto keys = list_trust::parse_keys({first_line(kOut / "keys/list-signing.pub")});
    const auto module_keys = list_trust::parse_keys({first_line(kOut / "keys/signing.pub")});
    for (const char* list : {"server/Version.txt", "server_async/Version_async.txt"}) {
        SCOPED_TRACE(list);
        const fs::path file = kOut / list;
        const std::string metadata = engine::files::read_text(file.string() + ".sig");
        const std::string text = engine::files::read_text(file.string());
        auto reading = list_metadata::read(metadata);
        ASSERT_TRUE(reading.ok()) << reading.error;
        // Checked as at its publication: a build tree outlives the metadata's expiry.
        list_trust::Context context{keys, file.filename().string(), reading.metadata->published, std::nullopt};
        auto checked = list_trust::check_signed_list(context, metadata, text);
        ASSERT_TRUE(checked.accepted()) << checked.reason;
        // The metadata is valid for seven days, that is 604800 seconds after publication.
        EXPECT_EQ(checked.metadata->expires - checked.metadata->published, 7 * 24 * 3600);
        // Each file named in the metadata is measured and hashed afresh from disk, with its path
        // taken relative to the list's folder.
        for (const auto& signed_file : checked.metadata->files) {
            const std::string path = (file.parent_path() / signed_file.path).string();
            EXPECT_FALSE(list_trust::file_problem(*checked.metadata, signed_file.path, engine::files::file_size(path),
                                                  engine::files::sha256_file(path)))
                << signed_file.path;
        }
        // The server's patch index is signed with its list; the on-demand list has none.
        const std::string index = file.string() + ".patches";
        if (fs::exists(index)) {
            // Fatal, since the optional is dereferenced in the next two checks.
            ASSERT_TRUE(checked.metadata->patch_index);
            EXPECT_EQ(checked.metadata->patch_index->size, engine::files::file_size(index));
            EXPECT_EQ(checked.metadata->patch_index->sha256, engine::files::sha256_file(index));
        } else {
            EXPECT_FALSE(checked.metadata->patch_index);
        }
        // Only the keys change, so the refusal has to come from the key. Expecting UnknownKey, not
        // just any refusal, keeps an unrelated failure from passing.
        context.keys = module_keys;
        EXPECT_EQ(list_trust::check_signed_list(context, metadata, text).verdict, list_trust::Verdict::UnknownKey);
    }
    // The loop accepts a list with or without a patch index as long as the metadata agrees, so the
    // server's index is required separately here.
    EXPECT_TRUE(fs::exists(kOut / "server/Version.txt.patches"));
    EXPECT_FALSE(fs::exists(kOut / "packaged/VersionFile/Version.txt.sig")) << "the packaged list arrives in the app";
}

TEST_F(PublishedFolders, SettingsTemplatesAndHostProfilesLoadOnceTheGameServerIsFilledIn) {
    struct SettingsCase {
        const char* file;
        bool is_version;
    };
    const std::string public_key = first_line(kOut / "keys/signing.pub");
    const std::string bundle_key = first_line(kOut / "keys/bundle.key");
    // The filled-in copies go to a temporary folder, so the published templates keep their
    // placeholders for the next run.
    const fs::path work = fs::path(::testing::TempDir()) / "examples-settings";
    fs::create_directories(work);
    for (const auto& c :
         {SettingsCase{"settings.template.json", true}, SettingsCase{"settings-no-version.template.json", false}}) {
        SCOPED_TRACE(c.file);
        const fs::path file = kOut / "deploy" / c.file;
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        // The mask covers the group and other bits: mode 0600 leaves 0, while 0640 would leave
        // 0040 and fail.
        EXPECT_EQ(info.st_mode & 0077, 0u) << "the settings hold secrets: owner only";
        std::string text = engine::files::read_text(file.string());
        // Any "@" counts as a leftover, so no value in these files may contain one.
        EXPECT_EQ(text.find('@'), std::string::npos) << "a placeholder of the build is left";
        // Replaces each occurrence, searching again from the start; this ends because the inserted
        // address doesn't contain the placeholder. The 15 is the length of "__GAME_SERVER__" and
        // must change with it.
        for (auto at = text.find("__GAME_SERVER__"); at != std::string::npos; at = text.find("__GAME_SERVER__"))
            text.replace(at, 15, "http://127.0.0.1:18080");
        engine::files::write_atomic((work / c.file).string(), text);
        auto settings = DeploymentSettings::load((work / c.file).string());
        EXPECT_EQ(settings.server_release_url, "http://127.0.0.1:18080");
        EXPECT_EQ(settings.code_signing_public_key, public_key);
        EXPECT_EQ(settings.bundle_key, bundle_key);
        // Both templates go through the same checks, and this flag is the one expectation that
        // differs between them.
        EXPECT_EQ(settings.is_version, c.is_version);
        EXPECT_EQ(settings.list_signing_public_keys,
                  std::vector<std::string>{first_line(kOut / "keys/list-signing.pub")});
        EXPECT_EQ(fs::path(settings.packaged_dir), kOut / "packaged");
    }

    // config_at_once says which of two ways a profile delivers its configuration: directly in
    // get_config, or through on_get_config. The checks below demand exactly one of them.
    struct ProfileCase {
        const char* file;
        const char* answer;
        bool config_at_once;
        bool cipher;
    };
    const ProfileCase profiles[] = {
        {"agree-and-enter.json", "onAgreeAndEnter", true, false},
        {"agree-already.json", "onAgreeAlready", true, false},
        {"refuse.json", "onRefuseAndExist", true, false},
        {"config-by-callback.json", "onAgreeAndEnter", false, false},
        {"enciphered.json", "onAgreeAndEnter", true, true},
    };
    for (const auto& c : profiles) {
        SCOPED_TRACE(c.file);
        auto profile = host::HostProfile::load((kOut / "deploy/host-profiles" / c.file).string());
        // Fatal, because the answer's name is read through this optional next.
        ASSERT_TRUE(profile.privacy);
        EXPECT_EQ(profile.privacy->message.name, c.answer);
        EXPECT_EQ(!profile.get_config.empty(), c.config_at_once);
        EXPECT_EQ(profile.on_get_config.has_value(), !c.config_at_once);
        // Checked in both directions, so a cipher key that slipped into one of the four plain
        // profiles fails as well.
        EXPECT_EQ(!profile.cipher_key.empty(), c.cipher);
        EXPECT_FALSE(profile.ngister_secret.empty()) << "signed requests need the host's secret";
    }
}

}  // namespace
