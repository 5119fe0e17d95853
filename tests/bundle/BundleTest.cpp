/*
 * Tests the bundle container from writer to reader, together with the asset types stored in it.
 * Most tests build a bundle in memory with BundleWriter, open it, and compare the loaded assets or
 * the logged reason for a refusal. Between them they hold the reader to one rule: an asset comes
 * back exactly as it was written, or as null. The later tests cover the manifest's dependency
 * walk, late-bound atlas requests and the image checks on sprites. The key and the atlas handlers
 * are process-wide, so tests set or clear them before use.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "BundleTestData.h"
#include "engine/bundle/BundleFormat.h"
#include "engine/bundle/SpriteAtlases.h"
#include "engine/bundle/TextResource.h"
#include "engine/log/Log.h"
#include "engine/testing/TestAccess.h"
#include "support/EngineFixture.h"
#include "support/TestPaths.h"

using namespace bundle_test;
using engine::Bundle;

namespace {

class BundleTest : public testing_support::SystemTest {
protected:
    // Set again before each test, because the test of damaged files leaves other keys behind while
    // it runs.
    void SetUp() override { engine::Bundles::set_key(kKey); }

    // One asset of every kind.
    static engine::BundleWriter every_kind() {
        engine::BundleWriter writer;
        writer.add_object_template(engine::ObjectTemplate(
            "GameEntry", nlohmann::json{{"name", "GameEntry"},
                                        {"components", {{{"type", "GameMain"}, {"fields", {{"speed", 3}}}}}}}));
        // The explicit length of 9 carries the zero byte along; without it the string would end
        // after "MZ".
        writer.add_text("game.dll", bytes_of(std::string("MZ\0\x01 code", 9)));
        writer.add_sprite(*sprite("Icon", 3, 2, "Common"));
        writer.add_atlas(engine::SpriteAtlas("Common", {sprite("a", 1, 1), sprite("b", 640, 480)}));
        writer.add_manifest(engine::BundleManifest(std::vector<engine::BundleManifest::Entry>{
            {"appres/entry/gameentry.tpl", {"appres/ui/a.tpl"}}, {"appres/ui/a.tpl", {}}}));
        return writer;
    }
    engine::ScopedCapture log;
};

TEST_F(BundleTest, EveryAssetKindSurvivesTheRoundTrip) {
    testing_support::TempDir dir;
    std::string path = dir.str() + "/appres/entry/gameentry.tpl";
    std::filesystem::create_directories(dir.path() / "appres/entry");
    every_kind().write(path, kKey);

    auto bundle = Bundle::open(path);
    ASSERT_TRUE(bundle);
    EXPECT_TRUE(bundle->is_loaded());
    // In the byte order of their names, whatever order they were added in.
    EXPECT_EQ(bundle->asset_names(),
              (std::vector<std::string>{"BundleManifest", "Common", "GameEntry", "Icon", "game.dll"}));

    auto entry = bundle->load_asset<engine::ObjectTemplate>("GameEntry");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->tree()["components"][0]["fields"]["speed"], 3);
    EXPECT_EQ(entry->type_name(), "ObjectTemplate");

    auto code = bundle->load_asset<engine::TextResource>("game.dll");
    ASSERT_TRUE(code);
    EXPECT_EQ(code->bytes(), bytes_of(std::string("MZ\0\x01 code", 9)));
    EXPECT_EQ(code->text(), std::string("MZ\0\x01 code", 9));

    auto icon = bundle->load_asset<engine::Sprite>("Icon");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width(), 3u);
    EXPECT_EQ(icon->height(), 2u);
    EXPECT_EQ(icon->encoding(), engine::ImageEncoding::Png);
    EXPECT_EQ(icon->bytes(), png(3, 2));
    EXPECT_EQ(icon->atlas_tag(), std::optional<std::string>("Common"));

    auto atlas = bundle->load_asset<engine::SpriteAtlas>("Common");
    ASSERT_TRUE(atlas);
    ASSERT_EQ(atlas->sprite_count(), 2u);
    EXPECT_EQ(atlas->get_sprite("b")->width(), 640u);
    // Sprites inside an atlas carry no tag, unlike the late-bound icon above.
    EXPECT_FALSE(atlas->get_sprite("b")->atlas_tag());
    EXPECT_EQ(atlas->get_sprite("c"), nullptr);

    auto manifest = bundle->load_asset<engine::BundleManifest>(engine::BundleManifest::kAssetName);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->get_direct_dependencies("AppRes/Entry/GameEntry.tpl"),
              std::vector<std::string>{"appres/ui/a.tpl"});

    // Same object on a second load; names match without regard to ASCII case; types are checked.
    EXPECT_EQ(bundle->load_asset("GameEntry"), entry);
    EXPECT_EQ(bundle->load_asset<engine::TextResource>("Game.DLL"), code);
    EXPECT_EQ(bundle->load_asset<engine::TextResource>("GameEntry"), nullptr);
    EXPECT_EQ(bundle->load_asset("Missing"), nullptr);
}

TEST_F(BundleTest, OpeningReadsTheIndexOnlyAndLoadingReadsOneAsset) {
    // Small assets, where the index weighs most: it costs 13 bytes per asset besides the name.
    engine::BundleWriter writer;
    std::uint64_t names = 0;
    for (int i = 0; i < 1000; ++i) {
        std::string name = "asset" + std::to_string(i);
        // The names are of different lengths, so their sum is kept for the exact count below: 1000
        // * 5 letters plus 10 + 180 + 2700 digits make 7890 bytes.
        names += name.size();
        writer.add_text(name, std::vector<std::uint8_t>(256, std::uint8_t(i)));
    }
    std::string file = writer.build(kKey);
    auto bundle = open_bytes(file);
    ASSERT_TRUE(bundle);
    std::uint64_t after_open = bundle->bytes_read();
    // An exact count, so one byte of asset data read while opening would fail it. The index is
    // 13000 bytes of entries plus 7890 bytes of names.
    EXPECT_EQ(after_open, engine::bundle_format::kHeaderSize + 1000 * 13 + names + engine::kBundleTagSize);
    EXPECT_LT(after_open * 10, file.size());
    EXPECT_EQ(bundle->asset_names().size(), 1000u);
    for (int i : {0, 517, 999}) {
        auto asset = bundle->load_asset<engine::TextResource>("asset" + std::to_string(i));
        ASSERT_TRUE(asset) << i;
        // The fill value is the number cut to a byte: asset517 holds 517 - 512 = 5 and asset999
        // holds 999 - 768 = 231, so a load at a wrong offset would show.
        EXPECT_EQ(asset->bytes(), std::vector<std::uint8_t>(256, std::uint8_t(i)));
    }
    // Three loads cost three times 256 bytes and a tag, which shows that the index is not read
    // again and no neighbouring asset is fetched.
    EXPECT_EQ(bundle->bytes_read() - after_open, 3 * (256u + engine::kBundleTagSize));
}

TEST_F(BundleTest, AnAuthenticIndexThatDoesNotDescribeTheFileIsRefused) {
    // Indexes sealed under the right key, as only a faulty writer would make them: the reader
    // still holds them to the file. An entry is kind, name end and data end; the names follow.
    using namespace engine::bundle_format;
    // Both ends are running offsets: an asset starts where the one before it ends, and the first
    // starts at 0. Written out, an entry takes 1 + 4 + 8 = 13 bytes.
    struct Entry {
        std::uint8_t kind;
        std::uint32_t name_end;
        std::uint64_t data_end;
    };
    // Builds a file whose header and seal are right for whatever index it is given, so a refusal
    // can come only from the index's content. The data is left as zeros, which is enough because
    // opening does not check the assets themselves.
    auto file_of = [](const std::vector<Entry>& entries, const std::string& names, std::uint64_t data_size) {
        std::string index;
        for (const auto& e : entries) {
            index += char(e.kind);
            // Numbers go in with the lowest byte first: a name end of 258 becomes 2, 1, 0, 0.
            for (int i = 0; i < 4; ++i) index += char(e.name_end >> (8 * i));
            for (int i = 0; i < 8; ++i) index += char(e.data_end >> (8 * i));
        }
        index += names;
        Header header;
        header.salt.fill(7);
        header.index_nonce = index_nonce();
        header.asset_count = static_cast<std::uint32_t>(entries.size());
        header.index_size = static_cast<std::uint32_t>(index.size());
        header.file_size = kHeaderSize + index.size() + engine::kBundleTagSize + data_size;
        // The header bytes go into the seal, so the fields must be final before this line; a later
        // change would make the index fail to open for the wrong reason.
        auto header_bytes = encode_header(header);
        auto key = engine::BundleCipherKey::derive(kKey, header.salt);
        auto sealed = key->seal(header.index_nonce, header_bytes, bytes_of(index));
        std::string file(header_bytes.begin(), header_bytes.end());
        file.append(sealed.begin(), sealed.end());
        return file + std::string(static_cast<std::size_t>(data_size), '\0');
    };
    // With a tag of 16 bytes this is 20.
    const std::uint64_t one = 4 + engine::kBundleTagSize;  // the data of one four-byte asset
    struct Case {
        const char* what;
        std::string file;
        const char* why;
    };
    // Most cases break one rule by the smallest step. "An asset beyond the end" stops at 21 in 20
    // bytes of data, "no room for a tag" leaves the second asset 15 bytes where the tag alone
    // needs 16, and "data ends going back" has the second asset stop at 3 after the first stopped
    // at 20.
    const std::vector<Case> cases = {
        {"data left after the last asset", file_of({{2, 1, one}}, "a", one + 1), "assets do not fill the file"},
        {"an asset beyond the end", file_of({{2, 1, one + 1}}, "a", one), "asset outside the file"},
        {"no room for a tag", file_of({{2, 1, one}, {2, 2, one + 15}}, "ab", one + 15), "asset outside the file"},
        {"data ends going back", file_of({{2, 1, one}, {2, 2, 3}}, "ab", one), "asset outside the file"},
        {"a name twice", file_of({{2, 1, one}, {2, 2, 2 * one}}, "aa", 2 * one), "asset name twice in the index"},
        {"names out of order", file_of({{2, 1, one}, {2, 2, 2 * one}}, "ba", 2 * one), "index not in name order"},
        {"an unknown kind", file_of({{9, 1, one}}, "a", one), "malformed index entry"},
        {"an empty name", file_of({{2, 0, one}, {2, 2, 2 * one}}, "ab", 2 * one), "malformed index entry"},
        {"a name beyond the names", file_of({{2, 5, one}}, "abc", one), "index ends early"},
        {"names left over", file_of({{2, 1, one}}, "ab", one), "index longer than its entries"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Otherwise a reason logged by an earlier case could satisfy the check below.
        log->clear();
        EXPECT_EQ(open_bytes(c.file), nullptr);
        EXPECT_TRUE(log->contains(std::string("Bundle memory cannot be opened: ") + c.why))
            << (log->texts().empty() ? "" : log->texts().back());
    }
    // The same layout with every field right opens, so the cases above fail for their one fault.
    auto right = open_bytes(file_of({{2, 1, one}, {2, 3, one + engine::kBundleTagSize}}, "abc", one + 16));
    ASSERT_TRUE(right);
    // The second name runs from 1 to 3 in "abc". Its asset has 16 bytes, all of them the tag, so
    // an empty asset is allowed.
    EXPECT_EQ(right->asset_names(), (std::vector<std::string>{"a", "bc"}));
}

TEST_F(BundleTest, TheSameContentBuildsTheSameBytesAndOtherContentAnotherSalt) {
    EXPECT_EQ(every_kind().build(kKey), every_kind().build(kKey));
    auto changed = every_kind();
    changed.add_text("extra", bytes_of("x"));
    // Bytes 16 to 31 are the salt. The cipher key is derived from the bundle key and the salt, so
    // bundles with different content are sealed under different keys.
    EXPECT_NE(every_kind().build(kKey).substr(16, 16), changed.build(kKey).substr(16, 16));
    EXPECT_NE(every_kind().build(kKey).substr(16, 16), every_kind().build("Other0Key0123abc").substr(16, 16));

    // The order the assets were added in does not matter.
    engine::BundleWriter one, other;
    one.add_text("b", bytes_of("second"));
    one.add_text("a", bytes_of("first"));
    other.add_text("a", bytes_of("first"));
    other.add_text("b", bytes_of("second"));
    // Whole files are compared, so the salt too must not depend on the order of adding.
    EXPECT_EQ(one.build(kKey), other.build(kKey));
}

TEST_F(BundleTest, DamagedOrWronglyKeyedFilesOpenAsNothing) {
    const std::string good = every_kind().build(kKey);
    const std::size_t header = engine::bundle_format::kHeaderSize;
    // Changes a single bit, the smallest damage there can be, and keeps the length, so the size
    // check alone cannot catch it.
    auto flip = [&good](std::size_t at) {
        std::string bad = good;
        bad[at] = char(bad[at] ^ 0x01);
        return bad;
    };
    struct Case {
        const char* what;
        std::string bytes;
        std::string key;
    };
    const std::vector<Case> cases = {
        {"wrong key", good, "Wrong0Key0123abc"},
        {"no key", good, ""},
        {"empty file", "", kKey},
        {"text file", "version,1.0.3.1\nAndroid,0123\n", kKey},
        {"header only", good.substr(0, header), kKey},
        {"cut in the index", good.substr(0, header + 20), kKey},
        {"cut in the data", good.substr(0, good.size() / 2), kKey},
        {"last byte missing", good.substr(0, good.size() - 1), kKey},
        {"one byte appended", good + "x", kKey},
        {"magic altered", flip(0), kKey},
        {"format version altered", flip(8), kKey},
        {"format version 1", [&good] { return good.substr(0, 8) + '\x01' + good.substr(9); }(), kKey},
        {"salt altered", flip(20), kKey},
        {"asset count altered", flip(56), kKey},
        {"index altered", flip(header + 5), kKey},
        {"index tag altered", flip(header + 3), kKey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Set for every case, since the first two put a wrong key and an empty one in place.
        engine::Bundles::set_key(c.key);
        EXPECT_EQ(open_bytes(c.bytes), nullptr);
    }
    // A refusal may explain itself in the log, but no line may contain the key, whichever case
    // wrote it.
    for (const auto& line : log->texts()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
}

TEST_F(BundleTest, AnAlteredAssetLoadsAsNothingWhileTheOthersStillLoad) {
    engine::BundleWriter writer;
    writer.add_text("first", bytes_of("first asset"));
    writer.add_text("second", bytes_of("second asset"));
    std::string file = writer.build(kKey);
    file[file.size() - 20] ^= 0x40;  // inside the second asset's ciphertext
    auto bundle = open_bytes(file);
    ASSERT_TRUE(bundle);
    // The damaged asset is asked for first, to show that its failure does not close the bundle or
    // spoil the loads after it.
    EXPECT_EQ(bundle->load_asset("second"), nullptr);
    ASSERT_TRUE(bundle->load_asset<engine::TextResource>("first"));
    EXPECT_EQ(bundle->load_asset<engine::TextResource>("first")->text(), "first asset");
}

// Changes each byte of a small file in turn. A change may cost the whole bundle or one of the two
// assets, but whatever still loads must equal what was written.
TEST_F(BundleTest, NoSingleByteChangeEverYieldsGarbage) {
    engine::BundleWriter writer;
    writer.add_text("t", bytes_of("plain text"));
    writer.add_sprite(*sprite("s", 4, 4, "Tag"));
    const std::string good = writer.build(kKey);
    for (std::size_t at = 0; at < good.size(); ++at) {
        std::string bad = good;
        bad[at] = char(bad[at] ^ 0x80);
        auto bundle = open_bytes(bad);
        // Refusing the whole bundle is a right answer to a change, so there is nothing more to
        // check for this byte.
        if (!bundle) continue;
        auto text = bundle->load_asset<engine::TextResource>("t");
        auto image = bundle->load_asset<engine::Sprite>("s");
        // Each byte has to be covered by some check. If both assets loaded, the change would have
        // gone unnoticed.
        EXPECT_FALSE(text && image) << "byte " << at << " changed, yet both assets loaded";
        if (text) {
            EXPECT_EQ(text->text(), "plain text") << "byte " << at;
        }
        if (image) {
            EXPECT_EQ(image->bytes(), png(4, 4)) << "byte " << at;
        }
    }
}

TEST_F(BundleTest, AnUnloadedBundleYieldsNothingAndItsAssetsStayValid) {
    auto bundle = open_bytes(every_kind().build(kKey));
    ASSERT_TRUE(bundle);
    auto entry = bundle->load_asset<engine::ObjectTemplate>("GameEntry");
    bundle->unload(false);
    bundle->unload(true);  // twice is harmless
    EXPECT_FALSE(bundle->is_loaded());
    // GameEntry was loaded before, so this also shows that unloading drops the assets kept for
    // repeated loads.
    EXPECT_EQ(bundle->load_asset("GameEntry"), nullptr);
    EXPECT_EQ(bundle->load_asset("Icon"), nullptr);
    EXPECT_TRUE(bundle->asset_names().empty());
    ASSERT_TRUE(entry);
    // Read after the unload on purpose: a loaded asset must not lean on memory that the bundle has
    // given up.
    EXPECT_EQ(entry->tree()["name"], "GameEntry");
}

// A file that is not there is an ordinary outcome for the caller to handle, so it stays silent,
// whereas content that cannot be opened is logged with its reason.
TEST_F(BundleTest, MissingFilesOpenAsNothingWithoutALogLine) {
    testing_support::TempDir dir;
    EXPECT_EQ(Bundle::open(dir.str() + "/none"), nullptr);
    EXPECT_EQ(Bundle::open(dir.str()), nullptr);  // a folder
    EXPECT_TRUE(log->texts().empty());
}

TEST_F(BundleTest, TemplatesNestedTooDeeplyLoadAsNothingWithTheReason) {
    constexpr std::size_t kLevels = 100000;
    std::string deep;
    // Each round adds 24 characters and two levels, the object and its list. The 33rd object
    // therefore opens level 65 at column 32 * 24 + 1 = 769, the place that the expected message
    // names.
    for (std::size_t i = 0; i < kLevels; ++i) deep += R"({"name":"n","children":[)";
    deep += "{}";
    for (std::size_t i = 0; i < kLevels; ++i) deep += "]}";
    engine::BundleWriter writer;
    // Adds the raw bytes, so the nested text reaches the bundle without being parsed and the limit
    // is met on loading.
    writer.add(engine::bundle_format::AssetKind::ObjectTemplate, "Deep", bytes_of(deep));
    auto bundle = open_bytes(writer.build(kKey));
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->load_asset("Deep"), nullptr);
    // 32 objects with their children lists are 64 levels; the 33rd object is one too many.
    EXPECT_EQ(log->texts(), std::vector<std::string>{"Bundle memory: asset Deep is malformed (JSON nested deeper "
                                                     "than 64 levels at line 1, column 769)"});
}

TEST(BundleManifestTest, AChainOfAnyLengthIsWalkedOnceAndItsCycleCut) {
    constexpr std::size_t kSteps = 100000;
    std::vector<engine::BundleManifest::Entry> chain;
    // The modulo closes the ring: b0 needs b1, b1 needs b2, and b99999 needs b0 again. A walk that
    // went one call deeper per step would need 100000 nested calls here.
    for (std::size_t i = 0; i < kSteps; ++i)
        chain.push_back({"b" + std::to_string(i), {"b" + std::to_string((i + 1) % kSteps)}});
    engine::BundleManifest manifest(chain);
    auto all = manifest.get_all_dependencies("b0");
    // One less than the ring, because the bundle asked for is not listed among its own
    // dependencies. The deepest comes first, so b99999 leads and b1 ends the list.
    ASSERT_EQ(all.size(), kSteps - 1);
    EXPECT_EQ(all.front(), "b" + std::to_string(kSteps - 1));
    EXPECT_EQ(all.back(), "b1");
}

TEST(BundleManifestTest, CompleteDependenciesComeDepthFirstEachOnce) {
    struct Case {
        const char* what;
        std::vector<engine::BundleManifest::Entry> bundles;
        std::string asked;
        std::vector<std::string> all;
    };
    // A bundle is listed after everything it needs. In "diamond" the walk from a goes through b to
    // d and lists d, then b; coming to c it finds d already listed and adds c alone. In "order of
    // the manifest" c and b have no entries of their own and are still listed. In "cycle" the way
    // back to a is dropped, and "mixed case" shows that the results come out in lower case.
    const std::vector<Case> cases = {
        {"none", {{"a", {}}}, "a", {}},
        {"unknown name", {{"a", {"b"}}}, "zz", {}},
        {"chain", {{"a", {"b"}}, {"b", {"c"}}, {"c", {}}}, "a", {"c", "b"}},
        {"diamond", {{"a", {"b", "c"}}, {"b", {"d"}}, {"c", {"d"}}, {"d", {}}}, "a", {"d", "b", "c"}},
        {"order of the manifest", {{"a", {"c", "b"}}}, "a", {"c", "b"}},
        {"cycle", {{"a", {"b"}}, {"b", {"c"}}, {"c", {"a"}}}, "a", {"c", "b"}},
        {"self", {{"a", {"a", "b"}}}, "a", {"b"}},
        {"mixed case", {{"AppRes/X.tpl", {"AppRes/Y.tpl"}}}, "appres/x.TPL", {"appres/y.tpl"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        engine::BundleManifest manifest(c.bundles);
        EXPECT_EQ(manifest.get_all_dependencies(c.asked), c.all);
    }
}

TEST(SpriteAtlasesTest, ALateBoundSpriteAsksForItsAtlasOnce) {
    // Handlers outlive a test. One left by an earlier test would answer the first request here,
    // and the one added below refers to local variables, so it must be gone before this test
    // returns.
    engine::TestAccess::forget_atlas_handlers();
    auto icon = sprite("Icon", 2, 2, "Common");
    EXPECT_EQ(icon->atlas(), nullptr);  // nobody listens yet

    std::vector<std::string> asked;
    auto atlas = std::make_shared<engine::SpriteAtlas>("Common", std::vector<std::shared_ptr<engine::Sprite>>{});
    engine::SpriteAtlases::on_request([&](const std::string& tag, const engine::SpriteAtlases::Callback& callback) {
        asked.push_back(tag);
        callback(tag == "Common" ? atlas : nullptr);
    });
    // The earlier null was not kept, so the sprite asks again now that someone listens. The second
    // call is answered from the sprite itself, which is why "Common" is recorded once.
    EXPECT_EQ(icon->atlas(), atlas);
    EXPECT_EQ(icon->atlas(), atlas);
    EXPECT_EQ(asked, std::vector<std::string>{"Common"});

    auto other = sprite("Other", 1, 1, "Missing");
    EXPECT_EQ(other->atlas(), nullptr);
    EXPECT_EQ(other->atlas(), nullptr);  // an answer of nothing lets it ask again
    EXPECT_EQ(asked, (std::vector<std::string>{"Common", "Missing", "Missing"}));
    // A sprite without a tag has no atlas to ask for, so the count stays at 3.
    EXPECT_EQ(sprite("Plain", 1, 1)->atlas(), nullptr);
    EXPECT_EQ(asked.size(), 3u);
    engine::TestAccess::forget_atlas_handlers();
}

TEST_F(BundleTest, ASpriteOutsideItsImageDoesNotLoadAndNeitherDoesAnAtlasHoldingOne) {
    using engine::ImageEncoding;
    struct Case {
        const char* what;
        engine::ImageInfo info;
        std::vector<std::uint8_t> bytes;
        bool loads;
    };
    const std::uint32_t huge = 4294967295u;
    // Raw pixels must fill width * height * 4 bytes exactly: 2 * 2 * 4 = 16. The two huge sizes
    // are chosen to fool 32-bit arithmetic, where they wrap to 4 and to 0, just the byte counts
    // given. Encoded images follow another rule: the image must be of the named encoding and at
    // least as large as the sprite, so a 3x2 PNG serves a 2x2 sprite but not a 4x2 one.
    const Case cases[] = {
        {"raw pixels, exactly", {ImageEncoding::Rgba8, 2, 2}, std::vector<std::uint8_t>(16, 7), true},
        {"raw pixels, one byte short", {ImageEncoding::Rgba8, 2, 2}, std::vector<std::uint8_t>(15, 7), false},
        {"raw pixels, one pixel more", {ImageEncoding::Rgba8, 2, 2}, std::vector<std::uint8_t>(20, 7), false},
        {"raw pixels, the largest size", {ImageEncoding::Rgba8, huge, huge}, std::vector<std::uint8_t>(4, 7), false},
        {"raw pixels, a size whose bytes overflow", {ImageEncoding::Rgba8, 1u << 31, 2}, {}, false},
        {"PNG of its size", {ImageEncoding::Png, 3, 2}, png(3, 2), true},
        {"PNG larger than the sprite", {ImageEncoding::Png, 2, 2}, png(3, 2), true},
        {"PNG narrower than the sprite", {ImageEncoding::Png, 4, 2}, png(3, 2), false},
        {"PNG of the largest size", {ImageEncoding::Png, huge, huge}, png(3, 2), false},
        {"PPM named PNG", {ImageEncoding::Png, 12, 5}, bytes_of("P6\n12 5\n255\n"), false},
        {"PPM of its size", {ImageEncoding::Ppm, 12, 5}, bytes_of("P6\n12 5\n255\n"), true},
        {"no image at all", {ImageEncoding::Png, 1, 1}, bytes_of("GIF89a"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Neither making nor writing the sprite refuses a bad size; the check is made on loading,
        // so a bundle from a faulty writer is caught as well.
        auto one = std::make_shared<engine::Sprite>("s", c.info, c.bytes);
        engine::BundleWriter writer;
        writer.add_sprite(*one);
        // The sound sprite beside it shows that one bad member costs the whole atlas, not just
        // itself.
        writer.add_atlas(engine::SpriteAtlas("Atlas", {sprite("fine", 1, 1), one}));
        auto bundle = open_bytes(writer.build(kKey));
        // The bundle opens even in the bad cases, since opening does not look into its assets.
        ASSERT_TRUE(bundle);
        EXPECT_EQ(bundle->load_asset<engine::Sprite>("s") != nullptr, c.loads);
        EXPECT_EQ(bundle->load_asset<engine::SpriteAtlas>("Atlas") != nullptr, c.loads);
    }
}

TEST(SpriteTest, ProbeReadsPngAndPpmSizes) {
    auto info = engine::Sprite::probe(png(31, 7));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->encoding, engine::ImageEncoding::Png);
    EXPECT_EQ(info->width, 31u);
    EXPECT_EQ(info->height, 7u);
    // The comment line between the magic and the size must be skipped. No pixels follow the
    // header, so the size is read without checking that the image is complete.
    auto ppm = engine::Sprite::probe(bytes_of("P6\n# made by hand\n12 5\n255\n"));
    ASSERT_TRUE(ppm);
    EXPECT_EQ(ppm->encoding, engine::ImageEncoding::Ppm);
    EXPECT_EQ(ppm->width, 12u);
    EXPECT_EQ(ppm->height, 5u);
    EXPECT_FALSE(engine::Sprite::probe(bytes_of("GIF89a")));
    // The right magic is not enough: without a size there is no result.
    EXPECT_FALSE(engine::Sprite::probe(bytes_of("P6\n")));
}

}  // namespace
