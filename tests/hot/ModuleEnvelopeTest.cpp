#include <gtest/gtest.h>

#include "HotModules.h"
#include "engine/hot/ModuleEnvelope.h"

using namespace hot_test;

TEST(ModuleEnvelope, SignedEnvelopeOpensWithItsFieldsAndPayload) {
    Bytes payload = {0, 1, 2, 250, 255};
    auto envelope = tools::sign_module(signing_key().private_pem,
                                       {engine::ModuleKind::Metadata, "tasks.dll", "2.1.0+build7"}, payload);
    auto opened = engine::open_envelope(envelope, signing_key().public_hex);
    ASSERT_TRUE(opened.ok()) << opened.reason;
    EXPECT_EQ(opened.header.kind, engine::ModuleKind::Metadata);
    EXPECT_EQ(opened.header.name, "tasks.dll");
    EXPECT_EQ(opened.header.version, "2.1.0+build7");
    EXPECT_EQ(Bytes(opened.payload.begin(), opened.payload.end()), payload);
    EXPECT_EQ(opened.signature.size(), engine::kSignatureSize);
    // Upper-case hex names the same key.
    std::string upper = signing_key().public_hex;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(engine::open_envelope(envelope, upper).ok());
}

TEST(ModuleEnvelope, SignerRefusesNamesAndVersionsOutsideTheAllowedSet) {
    struct Case {
        std::string name, version;
    };
    for (const auto& c : std::vector<Case>{{"", "1"}, {"../game.dll", "1"}, {"a b", "1"}, {"game\n.dll", "1"},
                                           {std::string(129, 'a'), "1"}, {"game.dll", ""}, {"game.dll", "1 0"}}) {
        SCOPED_TRACE(c.name + " / " + c.version);
        EXPECT_THROW(tools::sign_module(signing_key().private_pem, {engine::ModuleKind::Game, c.name, c.version}, Bytes{1}),
                     tools::SigningError);
    }
    EXPECT_THROW(tools::sign_module("not a key", {engine::ModuleKind::Game, "game.dll", "1"}, Bytes{1}),
                 tools::SigningError);
}
