#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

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

TEST(ModuleEnvelope, SignatureIsOverTheDomainTextAndTheHeadAndTheHeadHoldsThePayloadsDigest) {
    const Bytes payload(100000, 0x5a);
    const engine::EnvelopeHeader header{engine::ModuleKind::Game, "game.dll", "1.0.0"};
    const auto envelope = tools::sign_module(signing_key().private_pem, header, payload);
    const auto head = engine::envelope_head(header, payload);
    const auto at = static_cast<std::ptrdiff_t>(head.size());
    ASSERT_EQ(Bytes(envelope.begin(), envelope.begin() + at), head);
    EXPECT_EQ(Bytes(envelope.end() - static_cast<std::ptrdiff_t>(payload.size()), envelope.end()), payload);
    unsigned char digest[32];
    SHA256(payload.data(), payload.size(), digest);
    EXPECT_EQ(Bytes(head.end() - 32, head.end()), Bytes(digest, digest + 32));

    // A plain Ed25519 check of the signature over the domain text (with its zero) and the head.
    Bytes message(engine::kSignatureDomain.begin(), engine::kSignatureDomain.end());
    ASSERT_EQ(message.back(), 0);
    message.insert(message.end(), head.begin(), head.end());
    EXPECT_EQ(engine::envelope_signed_message(head), message);
    auto raw = engine::parse_public_key_hex(signing_key().public_hex);
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw->data(), raw->size());
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key), 1);
    EXPECT_EQ(EVP_DigestVerify(context, envelope.data() + at, engine::kSignatureSize, message.data(), message.size()),
              1);
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);

    // The same key's signature over the head alone, without the domain text, is refused.
    BIO* bio = BIO_new_mem_buf(signing_key().private_pem.data(), static_cast<int>(signing_key().private_pem.size()));
    EVP_PKEY* private_key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    auto sign_head_only = [&](std::span<const std::uint8_t> signed_message) {
        auto bare = signed_message.subspan(engine::kSignatureDomain.size());
        std::array<std::uint8_t, engine::kSignatureSize> signature{};
        std::size_t size = signature.size();
        EVP_MD_CTX* signing = EVP_MD_CTX_new();
        EXPECT_EQ(EVP_DigestSignInit(signing, nullptr, nullptr, nullptr, private_key), 1);
        EXPECT_EQ(EVP_DigestSign(signing, signature.data(), &size, bare.data(), bare.size()), 1);
        EVP_MD_CTX_free(signing);
        return signature;
    };
    auto without_domain = engine::make_envelope(header, payload, sign_head_only);
    EVP_PKEY_free(private_key);
    EXPECT_EQ(engine::open_envelope(without_domain, signing_key().public_hex).reason, "signature does not verify");
    EXPECT_TRUE(engine::open_envelope(envelope, signing_key().public_hex).ok());
}
