// Delta patches through the start-up update: the development server serves what "publish lists
// --previous" wrote (the list, its patch index and the patches), and the client takes a changed
// file as a patch against its current copy, or whole when anything about the patch fails.
#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "engine/bundle/BundleWriter.h"
#include "engine/fs/Files.h"
#include "engine/http/FileDownload.h"
#include "engine/http/HttpClient.h"
#include "game/update/ListMetadata.h"
#include "game/update/PatchIndex.h"
#include "tests/patch/PatchFixtures.h"
#include "tests/update/SignedListFixture.h"
#include "tests/update/UpdateFixture.h"

namespace update_tests {
namespace {

using patch_tests::Bytes;

const std::string kFile = "appres/game.bytes";
const std::string kPatchIndex = "/res/Version.txt.patches";

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}
// Two 128-byte blocks with one MD5 (a published collision): files that start with either and go
// on alike have the same size and MD5, and other SHA-256s.
const std::string kCollisionA = from_hex(
    "d131dd02c5e6eec4693d9a0698aff95c2fcab58712467eab4004583eb8fb7f8955ad340609f4b30283e488832571415a085125e8f7cdc99fd9"
    "1dbdf280373c5bd8823e3156348f5bae6dacd436c919c6dd53e2b487da03fd02396306d248cda0e99f33420f577ee8ce54b67080a80d1ec698"
    "21bcb6a8839396f9652b6ff72a70");
const std::string kCollisionB = from_hex(
    "d131dd02c5e6eec4693d9a0698aff95c2fcab50712467eab4004583eb8fb7f8955ad340609f4b30283e4888325f1415a085125e8f7cdc99fd9"
    "1dbd7280373c5bd8823e3156348f5bae6dacd436c919c6dd53e23487da03fd02396306d248cda0e99f33420f577ee8ce54b67080280d1ec698"
    "21bcb6a8839396f965ab6ff72a70");
std::string md5(const std::string& text) {
    return engine::files::to_hex_lower(engine::files::md5_bytes(text.data(), text.size()));
}

class PatchUpdate : public UpdateFlow {
protected:
    // v0 is packaged, v1 was published before (and may be on the device), v2 is published now
    // with patches from both; a small file changes too and always travels whole.
    PatchUpdate() {
        const Bytes module = patch_tests::random_bytes(200000, 11);
        v0 = text_of(module);
        v1 = text_of(patch_tests::edited(module, 6, 12));
        v2 = text_of(patch_tests::edited(patch_tests::edited(module, 6, 12), 6, 13));
        v2.replace(0, kCollisionA.size(), kCollisionA);  // v2_twin: the same MD5, another file
        v2_twin = kCollisionB + v2.substr(kCollisionB.size());
        write(settings_path(), R"({"request_salt": " qwerty", "retry_backoff_cap_seconds": 1, "delta_patches": true})");
    }

    void publish_versions(std::vector<std::string> extra = {}) {
        publish_packaged(resources("r0", {{kFile, v0}, {"appres/note.txt", "note 0"}}), "1.0.3.0");
        publish({"--resources", resources("r1", {{kFile, v1}, {"appres/note.txt", "note 1"}}), "--version", "1.0.3.1",
                 "--server-out", path("server1")});
        std::vector<std::string> args{"--previous", path("server1"), "--previous", path("packaged")};
        args.insert(args.end(), extra.begin(), extra.end());
        publish_server(resources("r2", {{kFile, v2}, {"appres/note.txt", "note 2"}}), "1.0.3.2", args);
    }
    // The downloaded copy of v1 and the record of that update.
    void downloaded_v1(const std::string& bytes) {
        write(path("data") + "/" + kFile, bytes);
        write(path("data") + "/version.txt", "version,1.0.3.1\n" + kFile + "," + md5(v1) + "\n");
    }
    patch_index::PatchIndex index() const {
        return *patch_index::read(read(path("server") + "/Version.txt.patches")).index;
    }
    const patch_index::Entry& entry_from(const patch_index::PatchIndex& patches, const std::string& base) const {
        const auto* found = patches.find(kFile, md5(base));
        if (!found) throw std::logic_error("fixture: no patch from that base");
        return *found;
    }
    std::string patch_url_path(const std::string& base) const {
        return "/res/" + patch_index::patch_path(entry_from(index(), base));
    }
    // A patch that makes other bytes than v2, of its size, under the real patch's name, with an
    // index entry that describes it (so it is fetched and applied, and only its result's MD5 is
    // wrong).
    void serve_a_patch_to_other_bytes() {
        std::string other_bytes = v2;
        other_bytes[v2.size() / 2] = static_cast<char>(other_bytes[v2.size() / 2] ^ 1);
        publish({"--resources", resources("r2b", {{kFile, other_bytes}}), "--version", "1.0.3.2", "--server-out",
                 path("other"), "--previous", path("packaged")});
        auto other = *patch_index::read(read(path("other") + "/Version.txt.patches")).index;
        const auto& wrong = entry_from(other, v0);
        auto patches = index();
        auto& entry = const_cast<patch_index::Entry&>(entry_from(patches, v0));
        write(path("server") + "/" + patch_index::patch_path(entry),
              read(path("other") + "/" + patch_index::patch_path(wrong)));
        entry.patch_md5 = wrong.patch_md5;
        entry.patch_size = wrong.patch_size;
        write(path("server") + "/Version.txt.patches", patch_index::write(patches));
    }

    std::string v0, v1, v2, v2_twin;
};

struct PatchCase {
    const char* name;
    const char* setup;   // the device: "packaged" only, "downloaded" v1 too, the packaged copy
                         // "missing", the downloaded one "changed" in place or "changed-longer"
    const char* fault;   // a fault rule for the patch from the base (JSON), or ""
    bool wrong_result;   // the patch served makes other bytes
    std::string base;    // which version the patch starts from: "v0" or "v1"
    int patch_requests;  // for the patch from that base
    bool patched;        // false: the file came whole, after one "not used" line
};

void PrintTo(const PatchCase& c, std::ostream* out) { *out << c.name; }

// Each case one file at a time, and two at once (the patch route holds its file's place while
// the small file comes whole beside it).
class PatchTable : public PatchUpdate, public ::testing::WithParamInterface<std::tuple<PatchCase, int>> {};

TEST_P(PatchTable, TakesThePatchOrFallsBackToTheWholeFile) {
    const PatchCase& c = std::get<0>(GetParam());
    const int parallel = std::get<1>(GetParam());
    write(settings_path(), R"({"request_salt": " qwerty", "retry_backoff_cap_seconds": 1, "delta_patches": true, )"
                           R"("parallel_downloads": )" +
                               std::to_string(parallel) + "}");
    publish_versions({"--patch-min-size", "1000"});
    const std::string setup = c.setup;
    if (setup == "downloaded") downloaded_v1(v1);
    if (setup == "changed") downloaded_v1(std::string(v1).replace(100, 5, "edit!"));
    if (setup == "changed-longer") downloaded_v1(v1 + "edited here");
    if (setup == "missing") fs::remove(path("packaged") + "/Android/" + kFile);
    if (c.wrong_result) serve_a_patch_to_other_bytes();
    const std::string base = c.base == "v0" ? v0 : v1;
    const std::string patch = patch_url_path(base);
    start_dev_server();
    if (*c.fault) {
        std::string rule = c.fault;
        rule.replace(rule.find("PATCH"), 5, patch);
        set_faults("[" + rule + "]");
    }
    connect_client();

    ASSERT_EQ(check(), std::optional<bool>(true));
    ASSERT_TRUE(download());
    EXPECT_EQ(read(path("data") + "/" + kFile), v2);
    EXPECT_EQ(read(path("data") + "/appres/note.txt"), "note 2");
    EXPECT_NE(record().find(kFile + "," + md5(v2) + "\n"), std::string::npos);
    EXPECT_EQ(dev_attempts(kPatchIndex), 1);
    EXPECT_EQ(dev_attempts(patch), c.patch_requests);
    EXPECT_EQ(dev_attempts("/res/" + kFile), c.patched ? 0 : 1);
    EXPECT_EQ(dev_attempts("/res/appres/note.txt"), 1);  // too small for a patch
    EXPECT_EQ(log_count_prefix("Update: patched " + kFile + ": "), c.patched ? 1u : 0u);
    EXPECT_EQ(log_count_prefix("Update: patch for " + kFile + " not used: "), c.patched ? 0u : 1u);
    // Nothing of the patch is left beside the file.
    std::vector<std::string> left;
    for (const auto& item : fs::directory_iterator(path("data") + "/appres"))
        left.push_back(item.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"game.bytes", "note.txt"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PatchTable,
    ::testing::Combine(
        ::testing::Values(
            PatchCase{"BasePackaged", "packaged", "", false, "v0", 1, true},
            PatchCase{"BaseDownloaded", "downloaded", "", false, "v1", 1, true},
            PatchCase{"BaseMissing", "missing", "", false, "v0", 0, false},
            PatchCase{"BaseChangedLocally", "changed", "", false, "v1", 0, false},
            // The downloaded copy is no base any more, its size tells at once: the packaged one is.
            PatchCase{"BaseChangedLocallyThePackagedOneServes", "changed-longer", "", false, "v0", 1, true},
            PatchCase{"PatchCorrupted", "packaged", R"({"path": "PATCH", "alter": true})", false, "v0", 1, false},
            PatchCase{"PatchServerError", "packaged", R"({"path": "PATCH", "status": 500})", false, "v0", 1, false},
            PatchCase{"PatchCutShort", "packaged", R"({"path": "PATCH", "truncate": 100})", false, "v0", 1, false},
            PatchCase{"ResultMd5Wrong", "packaged", "", true, "v0", 1, false}),
        ::testing::Values(1, 2)),
    [](const auto& param_info) {
        return std::string(std::get<0>(param_info.param).name) + "_Parallel" +
               std::to_string(std::get<1>(param_info.param));
    });

// The files are bundles: the publisher patches their plain contents and seals the patch under
// the bundle key; the client opens it with its own key and seals the result again.
TEST_F(PatchUpdate, BundlesArePatchedUnderTheBundleKeyAndOtherwiseComeWhole) {
    constexpr char kKey[] = "kqtrBx47Hm803pe9";  // the settings' default
    auto bundle = [&](const std::string& module) {
        engine::BundleWriter writer;
        writer.add_text("game", {module.begin(), module.end()});
        return writer.build(kKey);
    };
    const std::string b0 = bundle(v0), b2 = bundle(v2);
    const std::string key_file = path("keys/bundle.key");
    write(key_file, std::string(kKey) + "\n");
    publish_packaged(resources("r0", {{kFile, b0}}), "1.0.3.0");
    publish_server(resources("r2", {{kFile, b2}}), "1.0.3.2",
                   {"--previous", path("packaged"), "--patch-min-size", "1000", "--bundle-key-file", key_file});
    const patch_index::Entry entry = entry_from(index(), b0);
    ASSERT_EQ(entry.kind, patch_index::Kind::Bundle);
    const std::string patch = "/res/" + patch_index::patch_path(entry);
    EXPECT_LT(entry.patch_size, entry.result_size / 20);

    struct Case {
        const char* name;
        const char* client_key;
        bool other_result;  // the patch served makes another bundle
        bool patched;
    };
    const std::vector<Case> cases = {
        {"the publisher's key", kKey, false, true},
        {"another bundle key", "Zq0trBx47Hm803p1", false, false},
        {"a patch that makes another bundle", kKey, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.other_result) {
            publish({"--resources", resources("r2b", {{kFile, bundle(v2 + "x")}}), "--version", "1.0.3.2",
                     "--server-out", path("other"), "--previous", path("packaged"), "--bundle-key-file", key_file});
            auto other = *patch_index::read(read(path("other") + "/Version.txt.patches")).index;
            write(path("server") + "/" + patch_index::patch_path(entry),
                  read(path("other") + "/" + patch_index::patch_path(entry_from(other, b0))));
            auto patches = index();
            auto& served = const_cast<patch_index::Entry&>(entry_from(patches, b0));
            served.patch_md5 = entry_from(other, b0).patch_md5;
            served.patch_size = entry_from(other, b0).patch_size;
            write(path("server") + "/Version.txt.patches", patch_index::write(patches));
        }
        write(settings_path(), std::string(R"({"request_salt": " qwerty", "delta_patches": true, "bundle_key": ")") +
                                   c.client_key + R"("})");
        fs::remove_all(path("data"));
        fs::create_directories(path("data"));
        log->clear();
        start_dev_server();
        connect_client();
        ASSERT_EQ(check(), std::optional<bool>(true));
        ASSERT_TRUE(download());
        EXPECT_EQ(read(path("data") + "/" + kFile), b2);
        EXPECT_EQ(dev_attempts(patch), 1);
        EXPECT_EQ(dev_attempts("/res/" + kFile), c.patched ? 0 : 1);
        EXPECT_EQ(log_count_prefix("Update: patched " + kFile + ": "), c.patched ? 1u : 0u);
        EXPECT_EQ(log_count_prefix("Update: patch for " + kFile + " not used: "), c.patched ? 0u : 1u);
        // Neither the key nor anything of the plain contents reaches the log.
        for (const auto& line : log->texts()) EXPECT_EQ(line.find(c.client_key), std::string::npos) << line;
    }
}

// With list signing the patch index is used only as the list's signed metadata names it, and a
// patch only as the signed index describes it and when it makes the signed file. The forged
// publications are signed anew with a second key the client also holds, so that only the index
// or its entries are wrong.
TEST_F(PatchUpdate, WithSignedListsOnlyTheSignedIndexAndPatchesToTheSignedFileAreUsed) {
    auto keygen = run_program({program_path("publish"), "keygen", "--purpose", "lists", "--out-private",
                               path("keys/lists.pem"), "--out-public", path("keys/lists.pub")});
    ASSERT_EQ(keygen.exit_code, 0) << keygen.err;
    std::string public_key = read(path("keys/lists.pub"));
    public_key.erase(public_key.find_last_not_of("\r\n") + 1);
    const TestSigningKey resigner(7);
    write(settings_path(), R"({"request_salt": " qwerty", "delta_patches": true, "list_signing_public_keys": [")" +
                               public_key + R"(", ")" + resigner.public_hex() + R"("]})");
    publish_versions({"--patch-min-size", "1000", "--list-key", path("keys/lists.pem")});
    const std::string metadata_file = path("server") + "/Version.txt.sig";
    const std::string index_file = path("server") + "/Version.txt.patches";
    const std::string published_metadata = read(metadata_file), published_index = read(index_file);
    const std::string patch = patch_url_path(v0);
    ASSERT_EQ(published_metadata.rfind("tv-list-metadata 2\n", 0), 0u);

    // The index with every entry changed by `change`, and metadata signed for it (or for no
    // index at all).
    auto serve = [&](const std::function<void(patch_index::Entry&)>& change, bool sign_the_index) {
        auto patches = *patch_index::read(published_index).index;
        for (auto& entry : patches.entries) change(entry);
        const std::string text = patch_index::write(patches);
        write(index_file, text);
        auto metadata = *list_metadata::read(published_metadata).metadata;
        metadata.patch_index.reset();
        if (sign_the_index)
            metadata.patch_index =
                list_metadata::SignedBytes{engine::files::sha256_text(text), static_cast<std::int64_t>(text.size())};
        write(metadata_file, signed_file(std::move(metadata), resigner));
    };
    // A patch from v0 that makes v2's twin (v2's size and MD5, not its SHA-256) under the real
    // patch's name, which names only the MD5s of its ends.
    publish({"--resources", resources("r2t", {{kFile, v2_twin}}), "--version", "1.0.3.2", "--server-out", path("twin"),
             "--previous", path("packaged"), "--patch-min-size", "1000"});
    const patch_index::Entry twin =
        entry_from(*patch_index::read(read(path("twin") + "/Version.txt.patches")).index, v0);
    ASSERT_EQ(patch_index::patch_path(twin), patch_index::patch_path(entry_from(index(), v0)));
    const std::string real_patch = read(path("server") + "/" + patch_index::patch_path(twin));
    const std::string twin_patch = read(path("twin") + "/" + patch_index::patch_path(twin));
    const std::string patch_file = path("server") + "/" + patch_index::patch_path(twin);

    struct Case {
        const char* name;
        std::function<void()> serve;
        int index_requests;
        bool patch_requested;
        const char* not_used;  // a piece of the engine log's line, or nothing when the file was patched
    };
    const std::vector<Case> cases = {
        {"the published index",
         [&] {
             write(index_file, published_index);
             write(metadata_file, published_metadata);
         },
         1, true, nullptr},
        {"an index changed after it was signed",
         [&] {
             auto patches = *patch_index::read(published_index).index;
             patches.entries.front().result_sha256 = std::string(64, 'a');
             write(index_file, patch_index::write(patches));
             write(metadata_file, published_metadata);
         },
         1, false, "Update: patch index not used: its bytes are not the signed ones; every file is downloaded whole"},
        {"metadata that signs no index", [&] { serve([](patch_index::Entry&) {}, false); }, 0, false, nullptr},
        {"a signed entry naming another result SHA-256",
         [&] { serve([](patch_index::Entry& e) { e.result_sha256 = std::string(64, 'a'); }, true); }, 1, false,
         "Update: patch for appres/game.bytes not used: it makes another file than the signed one; the whole file is "
         "downloaded"},
        {"a signed entry whose patch makes a file of the listed MD5 and size but not the signed SHA-256",
         [&] {
             write(patch_file, twin_patch);
             serve(
                 [&](patch_index::Entry& e) {
                     if (e.base_md5 != twin.base_md5) return;
                     e.patch_md5 = twin.patch_md5;
                     e.patch_size = twin.patch_size;
                     e.patch_sha256 = twin.patch_sha256;
                     e.window_log = twin.window_log;
                 },
                 true);
         },
         1, true, "made bytes whose SHA-256 is not the expected one; the whole file is downloaded"},
        {"a signed entry naming another patch SHA-256 (its MD5 and size right)",
         [&] { serve([](patch_index::Entry& e) { e.patch_sha256 = std::string(64, 'b'); }, true); }, 1, true,
         "Update: patch for appres/game.bytes not used: the patch that came is not the one its index names; the whole "
         "file is downloaded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(patch_file, real_patch);
        c.serve();
        fs::remove_all(path("data"));
        fs::create_directories(path("data"));
        log->clear();
        start_dev_server();
        connect_client();
        ASSERT_EQ(check(), std::optional<bool>(true));
        ASSERT_TRUE(download());
        EXPECT_EQ(read(path("data") + "/" + kFile), v2);
        EXPECT_EQ(dev_attempts("/res/Version.txt.sig"), 1);
        EXPECT_EQ(dev_attempts(kPatchIndex), c.index_requests);
        EXPECT_EQ(dev_attempts(patch), c.patch_requested ? 1 : 0);
        const bool patched = c.index_requests == 1 && !c.not_used;
        EXPECT_EQ(dev_attempts("/res/" + kFile), patched ? 0 : 1);
        EXPECT_EQ(log_count_prefix("Update: patched " + kFile + ": "), patched ? 1u : 0u);
        if (c.not_used) {
            const auto lines = log->texts();
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string& line) {
                                        return line.starts_with("Update: patch") &&
                                               line.find(c.not_used) != std::string::npos;
                                    }),
                      1)
                << c.not_used;
        }
        EXPECT_EQ(log_count_prefix("Update: patch"), patched ? 1u : c.not_used ? 1u : 0u);
    }
}

TEST_F(PatchUpdate, APatchCutOffByTheEndOfTheAppIsContinuedWhereItStoppedNextTime) {
    // A patch of more than a MiB (its bytes reach the disk a MiB at a time).
    const Bytes base = patch_tests::random_bytes(6 << 20, 21);
    Bytes grown = base;
    const Bytes inserted = patch_tests::random_bytes(1536 << 10, 22);
    grown.insert(grown.begin() + (3 << 20), inserted.begin(), inserted.end());
    publish_packaged(resources("r0", {{kFile, text_of(base)}}), "1.0.3.0");
    publish_server(resources("r2", {{kFile, text_of(grown)}}), "1.0.3.2",
                   {"--previous", path("packaged"), "--patch-level", "3"});
    const std::string patch = patch_url_path(text_of(base));
    start_dev_server();
    set_faults(R"([{"path": ")" + patch + R"(", "attempts": [1], "stall_after": 1200000, "stall_ms": 30000}])");
    connect_client();
    ASSERT_EQ(check(), std::optional<bool>(true));
    mgr->DownLoadFiles([](float) {}, [] {});
    const std::string kept = engine::FileDownload::kept_path(path("data") + "/" + kFile + ".patch");
    ASSERT_TRUE(run_until([&] { return fs::exists(kept) && fs::file_size(kept) >= (1u << 20); }));
    EXPECT_FALSE(fs::exists(path("data") + "/" + kFile)) << "the file appears only once it is whole";

    // The app is closed mid-patch and started again.
    mgr.reset();
    launcher.reset();
    SystemTestAccess::Reset<VersionMgr>();
    m_engine.reset();
    engine::EngineOptions options;
    options.time_source = m_time;
    options.pacing = engine::Pacing::Unpaced;
    m_engine = std::make_unique<engine::Engine>(std::move(options));
    eng().app().packaged_data_path = path("packaged");
    set_faults("[]");
    std::optional<bool> continued;  // the patch's answer went on from the kept bytes (a 206)
    eng().http().add_finished_observer([&](const engine::HttpRequest& request) {
        if (request.url().ends_with(patch)) continued = request.partial();
    });
    connect_client();
    ASSERT_EQ(check(), std::optional<bool>(true));
    ASSERT_TRUE(download());
    EXPECT_EQ(read(path("data") + "/" + kFile), text_of(grown));
    EXPECT_EQ(dev_attempts(patch), 1);
    EXPECT_EQ(continued, std::optional<bool>(true));
    EXPECT_EQ(dev_attempts("/res/" + kFile), 0);
    EXPECT_FALSE(fs::exists(kept));
}

TEST_F(PatchUpdate, WithoutTheSettingOrAnIndexFilesComeWholeAsBefore) {
    publish_versions({"--patch-min-size", "1000"});
    struct Case {
        const char* name;
        const char* settings;
        bool remove_index;
        int index_requests;
    };
    const std::vector<Case> cases = {
        {"setting off", R"({"request_salt": " qwerty"})", false, 0},
        {"no index served", R"({"request_salt": " qwerty", "delta_patches": true})", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(settings_path(), c.settings);
        if (c.remove_index) fs::remove(path("server") + "/Version.txt.patches");
        fs::remove_all(path("data"));
        fs::create_directories(path("data"));
        start_dev_server();
        connect_client();
        ASSERT_EQ(check(), std::optional<bool>(true));
        ASSERT_TRUE(download());
        EXPECT_EQ(read(path("data") + "/" + kFile), v2);
        EXPECT_EQ(dev_attempts(kPatchIndex), c.index_requests);
        EXPECT_EQ(dev_attempts("/res/" + kFile), 1);
        EXPECT_EQ(log_count_prefix("Update: patched "), 0u);
    }
}

TEST_F(PatchUpdate, AnIndexForAnotherListOrVersionIsNotUsed) {
    publish_versions({"--patch-min-size", "1000"});
    auto patches = index();
    patches.version = "1.0.3.1";
    write(path("server") + "/Version.txt.patches", patch_index::write(patches));
    start_dev_server();
    connect_client();
    ASSERT_EQ(check(), std::optional<bool>(true));
    ASSERT_TRUE(download());
    EXPECT_EQ(read(path("data") + "/" + kFile), v2);
    EXPECT_EQ(dev_attempts("/res/" + kFile), 1);
    EXPECT_EQ(log->count("Update: patch index not used: it is for another list or version than Version.txt 1.0.3.2; "
                         "every file is downloaded whole"),
              1u);
}

}  // namespace
}  // namespace update_tests
