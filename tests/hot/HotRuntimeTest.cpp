/*
 * Tests the hot runtime directly, below the game's loader: supplementing metadata modules, then
 * loading a game module that depends on them. Both calls take an envelope, a public key and the
 * expected name. A refused supplement returns a result code with a separate reason text, while a
 * refused load throws HotLoadError. The tests compare probe counters, the component registry and
 * the process's memory mappings before and after, to show that a refused module is neither mapped
 * nor run.
 */
#include <gtest/gtest.h>

#include <functional>

#include "HotModules.h"
#include "engine/hot/HotRuntime.h"
#include "engine/scene/ComponentRegistry.h"
#include "probe/HotProbe.h"
#include "support/EngineFixture.h"

using namespace hot_test;
using engine::HotLoadError;
using engine::HotRuntime;
using engine::LoadResult;
using engine::MetadataMode;

namespace {

const std::vector<std::string> kMetadataNames = {"corelib.dll", "corelib.system.dll", "corelib.system.core.dll",
                                                 "tasks.dll"};

class HotRuntimeTest : public testing_support::EngineTest {
protected:
    HotRuntime& runtime() { return HotRuntime::instance(); }
    const std::string& key() { return signing_key().public_hex; }

    // Each name must be new to the runtime, since a repeat returns AlreadyLoaded and fails here. A
    // fatal assertion leaves only this helper, so the calling test goes on after it.
    void supplement(const std::vector<std::string>& names) {
        for (const auto& name : names)
            ASSERT_EQ(runtime().supplement_metadata(signed_metadata(name), MetadataMode::SuperSet, key(), name),
                      LoadResult::OK)
                << name << ": " << runtime().last_supplement_reason();
    }
};

// Where the signature starts: after the head, whose size the envelope's bytes 10 and 11 give.
std::size_t signature_at(const Bytes& envelope) { return std::size_t(envelope[10] | (envelope[11] << 8)); }

// The message of the error that `call` throws, or "" when it throws none.
std::string load_error(const std::function<void()>& call) {
    // An exception of another type passes through and fails the test, so an empty result means
    // that the call returned normally.
    try {
        call();
    } catch (const HotLoadError& error) {
        return error.what();
    }
    return "";
}

}  // namespace

TEST_F(HotRuntimeTest, SignedModuleRegistersAComponentTypeThatATemplateCreates) {
    supplement(kMetadataNames);
    // Taken before the load because the probe counters carry over from earlier tests in the same
    // process.
    int inits = hot_probe_static_inits;
    int mappings = memory_module_mappings("game.dll");
    auto loaded = runtime().load_module(signed_game(), key(), "game.dll");

    EXPECT_EQ(loaded.name, "game.dll");
    EXPECT_EQ(loaded.component_types, std::vector<std::string>{"HotGreeter"});
    EXPECT_EQ(hot_probe_static_inits, inits + 1);
    // Checked as an increase and not as an exact number, because one library can occupy several
    // mappings.
    EXPECT_GT(memory_module_mappings("game.dll"), mappings);
    ASSERT_TRUE(engine::ComponentRegistry::instance().has("HotGreeter"));

    // Loading registers the type but need not create an object; the awake count rises when the
    // template below is instantiated.
    int awakes = hot_probe_awakes;
    auto* entry = scene().instantiate(nlohmann::json::parse(R"({"name": "GameEntry",
        "components": [{"type": "HotGreeter", "fields": {"greeting": "hello from the module"}}]})"),
                                      nullptr);
    ASSERT_NE(entry, nullptr);
    EXPECT_NE(entry->get_component("HotGreeter"), nullptr);
    EXPECT_EQ(hot_probe_awakes, awakes + 1);
    // The greeting comes from the template's fields, so this also shows that field values reach a
    // component defined in the module.
    EXPECT_EQ(hot_probe_last_greeting(), "hello from the module");

    // The same signed module again is the module already loaded: nothing runs twice.
    runtime().load_module(signed_game(), key(), "game.dll");
    EXPECT_EQ(hot_probe_static_inits, inits + 1);
}

TEST_F(HotRuntimeTest, RefusesEveryEnvelopeThatIsNotSignedByTheTrustedKeyAndRunsNothing) {
    supplement(kMetadataNames);
    const Bytes good = signed_game();
    // The library is far larger than the head and the signature, so the middle of the envelope
    // lies within the payload.
    const std::size_t payload_middle = good.size() / 2;
    // Each case is tried as a game module, where reason must occur in the error text, and then as
    // metadata, where as_metadata is the expected code.
    struct Case {
        const char* what;
        std::function<Bytes()> envelope;
        std::string trusted_key;
        LoadResult as_metadata;
        const char* reason;
    };
    // Makes a case from a change to a fresh copy, so damage never builds up in the good envelope.
    // The change is captured by value because the argument is gone by the time the case runs; the
    // good envelope is captured by reference and outlives the table.
    auto changed = [&](std::function<void(Bytes&)> change) {
        return [&good, change] {
            Bytes bytes = good;
            change(bytes);
            return bytes;
        };
    };
    const std::string trusted = key();
    // Head: magic, format, head size, "game", the name, the version, payload size and digest.
    const std::size_t name_at = 8 + 2 + 2 + 2 + 4 + 2;
    // The digest is the last 32 bytes of the head, directly before the signature. The name offset
    // above comes to 20: 8 for the magic, 2 for the format, 2 for the head size, 2 for a length, 4
    // for "game" and 2 for the length of the name.
    const std::size_t digest_at = signature_at(good) - 32;
    // The reasons show the order of the checks. A changed format byte is reported as such and not
    // as a bad signature, so the format is looked at first. The signature covers the head only: a
    // changed name or digest breaks it, while a changed payload passes it and fails against the
    // signed digest. Wrong lengths are held against the signed size and also give BadSignature.
    // Setting bytes 10 and 11 to 0xff gives a head size of 255 + 255 * 256 = 65535.
    const std::vector<Case> cases = {
        {"wrong signature", changed([](Bytes& b) { b[signature_at(b) + 5] ^= 0x01; }), trusted,
         LoadResult::BadSignature, "signature does not verify"},
        {"signed with another key", [] { return signed_game("game.dll", other_key()); }, trusted,
         LoadResult::BadSignature, "signature does not verify"},
        {"trusted key is another", [&] { return good; }, other_key().public_hex, LoadResult::BadSignature,
         "signature does not verify"},
        {"altered payload byte", changed([&](Bytes& b) { b[payload_middle] ^= 0x20; }), trusted,
         LoadResult::BadSignature, "payload does not match its signed digest"},
        {"altered last payload byte", changed([](Bytes& b) { b.back() ^= 0x01; }), trusted, LoadResult::BadSignature,
         "payload does not match its signed digest"},
        {"altered name byte", changed([&](Bytes& b) { b[name_at] ^= 0x01; }), trusted, LoadResult::BadSignature,
         "signature does not verify"},
        {"altered digest byte", changed([&](Bytes& b) { b[digest_at] ^= 0x01; }), trusted, LoadResult::BadSignature,
         "signature does not verify"},
        {"format 1", changed([](Bytes& b) { b[8] = 1; }), trusted, LoadResult::Malformed,
         "unsupported envelope format 1"},
        {"head size beyond the envelope", changed([](Bytes& b) { b[10] = b[11] = 0xff; }), trusted,
         LoadResult::Malformed, "head size 65535 is impossible"},
        {"truncated by one byte", changed([](Bytes& b) { b.pop_back(); }), trusted, LoadResult::BadSignature,
         "bytes, the signed size is"},
        {"truncated to half", changed([](Bytes& b) { b.resize(b.size() / 2); }), trusted, LoadResult::BadSignature,
         "bytes, the signed size is"},
        {"truncated to its head", changed([](Bytes& b) { b.resize(30); }), trusted, LoadResult::Malformed,
         "envelope too short"},
        {"one byte appended", changed([](Bytes& b) { b.push_back(0); }), trusted, LoadResult::BadSignature,
         "bytes, the signed size is"},
        {"no envelope at all", [] { return game_library(); }, trusted, LoadResult::Malformed,
         "not a code module envelope"},
        {"empty", [] { return Bytes{}; }, trusted, LoadResult::Malformed, "envelope too short"},
        {"no trusted key", [&] { return good; }, "", LoadResult::BadSignature, "no code-signing public key"},
        {"trusted key not hex", [&] { return good; }, std::string(64, 'x'), LoadResult::BadSignature,
         "not 64 hexadecimal digits"},
    };

    // Baselines for the whole table: no case may move them, so they are not taken again inside the
    // loop.
    const int inits = hot_probe_static_inits;
    const int registrations = hot_probe_registrations;
    const int mappings = memory_module_mappings("game.dll");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Built here and not in the table, so each case starts from its own bytes.
        Bytes envelope = c.envelope();
        std::string error = load_error([&] { runtime().load_module(envelope, c.trusted_key, "game.dll"); });
        // The message has to name the module as well as the cause.
        EXPECT_NE(error.find("game.dll"), std::string::npos) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(hot_probe_static_inits, inits);
        EXPECT_EQ(hot_probe_registrations, registrations);
        EXPECT_FALSE(engine::ComponentRegistry::instance().has("HotGreeter"));
        // Refusal comes before the library is mapped, so not even its static initializers get a
        // chance to run.
        EXPECT_EQ(memory_module_mappings("game.dll"), mappings);

        // The same damage to a metadata module: refused with its result code, not recorded.
        engine::TestAccess::forget_hot_modules();
        // These envelopes are of the game kind, yet the expected codes are not WrongKind, so the
        // kind is judged only after the signature and the digest.
        Bytes metadata = c.envelope();
        EXPECT_EQ(runtime().supplement_metadata(metadata, MetadataMode::SuperSet, c.trusted_key, "game.dll"),
                  c.as_metadata);
        // Meaningful only because the names supplemented for the load attempt were forgotten just
        // before.
        EXPECT_TRUE(runtime().metadata_names().empty());
        // Restores the metadata for the next case, whose load could otherwise fail for missing
        // metadata instead of for its own damage.
        supplement(kMetadataNames);
    }
}

TEST_F(HotRuntimeTest, GameModuleNeedingMetadataThatWasNotSupplementedFailsNamingIt) {
    // Two of the four needed modules, so the error must list exactly the other two.
    supplement({"corelib.dll", "corelib.system.dll"});
    std::string error = load_error([&] { runtime().load_module(signed_game(), key(), "game.dll"); });
    EXPECT_NE(error.find("needs metadata that was not supplemented: corelib.system.core.dll, tasks.dll"),
              std::string::npos)
        << error;
    EXPECT_FALSE(engine::ComponentRegistry::instance().has("HotGreeter"));
    // A failed load leaves no record, so the same module can be tried again once its metadata is
    // there.
    EXPECT_TRUE(runtime().module_names().empty());

    supplement({"corelib.system.core.dll", "tasks.dll"});
    // The second attempt succeeds in the same runtime without a reset.
    EXPECT_NO_THROW(runtime().load_module(signed_game(), key(), "game.dll"));
    EXPECT_TRUE(engine::ComponentRegistry::instance().has("HotGreeter"));
}

TEST_F(HotRuntimeTest, SupplementResultCodesAndTheirPrintedNames) {
    // Passes the name separately from the envelope, as the runtime compares it with the signed
    // one.
    auto supplement_once = [&](const Bytes& envelope, const std::string& name) {
        return runtime().supplement_metadata(envelope, MetadataMode::SuperSet, key(), name);
    };
    EXPECT_EQ(supplement_once(signed_metadata("tasks.dll"), "tasks.dll"), LoadResult::OK);
    // A repeat has its own code, so a caller can tell it from a real refusal.
    EXPECT_EQ(supplement_once(signed_metadata("tasks.dll"), "tasks.dll"), LoadResult::AlreadyLoaded);
    // The signed name matches the requested one, which leaves the kind as the only thing wrong.
    EXPECT_EQ(supplement_once(signed_game("corelib.dll"), "corelib.dll"), LoadResult::WrongKind);
    // Neither the repeat nor the refused game envelope added an entry.
    EXPECT_EQ(runtime().metadata_names(), std::vector<std::string>{"tasks.dll"});

    // A metadata module is data: loading it as game code is refused before anything is mapped.
    std::string error = load_error([&] { runtime().load_module(signed_metadata("game.dll"), key(), "game.dll"); });
    EXPECT_NE(error.find("not a game module"), std::string::npos) << error;

    EXPECT_STREQ(engine::metadata_mode_name(MetadataMode::SuperSet), "SuperSet");
    // The number is pinned as well as the name, so reordering the enumeration fails here.
    EXPECT_EQ(static_cast<int>(LoadResult::OK), 0);
    EXPECT_STREQ(engine::load_result_name(LoadResult::OK), "OK");
    EXPECT_STREQ(engine::load_result_name(LoadResult::BadSignature), "BadSignature");
    EXPECT_STREQ(engine::load_result_name(LoadResult::Malformed), "Malformed");
    EXPECT_STREQ(engine::load_result_name(LoadResult::WrongKind), "WrongKind");
    EXPECT_STREQ(engine::load_result_name(LoadResult::AlreadyLoaded), "AlreadyLoaded");
    EXPECT_STREQ(engine::load_result_name(LoadResult::WrongName), "WrongName");
}

TEST_F(HotRuntimeTest, EnvelopeSignedForAnotherModuleNeverStandsInForTheOneAskedFor) {
    // A metadata module in another's place: refused with its own code, nothing recorded.
    EXPECT_EQ(runtime().supplement_metadata(signed_metadata("tasks.dll"), MetadataMode::SuperSet, key(), "corelib.dll"),
              LoadResult::WrongName);
    // The text names both sides: first the module asked for, then the one the envelope was signed
    // for.
    EXPECT_EQ(runtime().last_supplement_reason(), "metadata corelib.dll refused: the envelope is signed for tasks.dll");
    EXPECT_TRUE(runtime().metadata_names().empty());

    // A game module signed under another name: refused before anything is mapped or runs.
    supplement(kMetadataNames);
    const int inits = hot_probe_static_inits;
    // Counted under the signed name, the one that this envelope carries.
    const int mappings = memory_module_mappings("tasks.dll");
    std::string error = load_error([&] { runtime().load_module(signed_game("tasks.dll"), key(), "game.dll"); });
    // An exact comparison: with all the metadata present, the wrong name is the only reason for
    // the refusal.
    EXPECT_EQ(error, "code module game.dll refused: the envelope is signed for tasks.dll");
    EXPECT_EQ(hot_probe_static_inits, inits);
    EXPECT_EQ(memory_module_mappings("tasks.dll"), mappings);
    EXPECT_TRUE(runtime().module_names().empty());
}
