// The code-module envelope parser and verifier under a fixed trusted key. The first byte picks
// the form:
//   0: the rest is the envelope as it is (almost always refused by the signature check);
//   1: a byte N, then N bytes that follow the magic, format and head size as the head's fields,
//      signed with the trusted key, then the rest as the payload: the field reader and the
//      payload check see the input's bytes after verification;
//   2: the rest gives kind, name, version and payload, written by make_envelope and signed:
//      when the writer accepts them the envelope must open with the same fields, and a change
//      of any one byte must be refused;
//   3: the rest is the public key text, checked against a signed envelope.
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/fs/Files.h"
#include "engine/hot/ModuleEnvelope.h"
#include "fuzz/FuzzSupport.h"

namespace {

struct Signer {
    EVP_PKEY* key = nullptr;
    std::string public_hex;

    Signer() {
        std::array<std::uint8_t, 32> seed{};
        for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0x5a ^ (i * 7));
        key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
        std::array<std::uint8_t, 32> raw{};
        std::size_t length = raw.size();
        if (!key || EVP_PKEY_get_raw_public_key(key, raw.data(), &length) != 1) fuzz::broken("no signing key");
        public_hex = engine::files::to_hex_lower(raw);
    }

    std::array<std::uint8_t, engine::kSignatureSize> sign(std::span<const std::uint8_t> message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        std::array<std::uint8_t, engine::kSignatureSize> signature{};
        std::size_t length = signature.size();
        if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key) != 1 ||
            EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) != 1)
            fuzz::broken("signing failed");
        return signature;
    }

    // The head as given, its signature, then the payload.
    std::vector<std::uint8_t> envelope_of(std::vector<std::uint8_t> head, std::span<const std::uint8_t> payload) const {
        auto signature = sign(engine::envelope_signed_message(head));
        head.insert(head.end(), signature.begin(), signature.end());
        head.insert(head.end(), payload.begin(), payload.end());
        return head;
    }

    engine::EnvelopeSigner as_envelope_signer() const {
        return [this](std::span<const std::uint8_t> message) { return sign(message); };
    }
};

const Signer& signer() {
    static const Signer instance;
    return instance;
}

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

void check_opened(const engine::OpenedEnvelope& opened, const std::vector<std::uint8_t>& envelope) {
    if (!opened.ok()) {
        if (opened.reason.empty()) fuzz::broken("a refused envelope gives no reason");
        return;
    }
    const auto* begin = envelope.data();
    const auto* end = envelope.data() + envelope.size();
    if (opened.payload.data() && (opened.payload.data() < begin || opened.payload.data() + opened.payload.size() > end))
        fuzz::broken("the payload lies outside the envelope");
    if (!engine::is_valid_module_name(opened.header.name) || !engine::is_valid_module_version(opened.header.version))
        fuzz::broken("an accepted envelope has a bad name or version");
    if (opened.signature.size() != engine::kSignatureSize) fuzz::broken("the signature is not 64 bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::string& key = signer().public_hex;
    switch (in.byte() % 4) {
        case 0: {
            auto envelope = bytes_of(in.rest());
            check_opened(engine::open_envelope(envelope, key), envelope);
            break;
        }
        case 1: {
            std::string fields = in.bytes(in.byte());
            std::size_t head_size = 12 + fields.size();
            auto head =
                bytes_of(std::string(engine::kEnvelopeMagic) + std::string("\x02\x00", 2) +
                         std::string{static_cast<char>(head_size & 0xff), static_cast<char>(head_size >> 8)} + fields);
            auto payload = bytes_of(in.rest());
            auto envelope = signer().envelope_of(std::move(head), payload);
            check_opened(engine::open_envelope(envelope, key), envelope);
            break;
        }
        case 2: {
            engine::EnvelopeHeader header;
            header.kind = (in.byte() & 1) ? engine::ModuleKind::Metadata : engine::ModuleKind::Game;
            header.name = in.bytes(in.byte());
            header.version = in.bytes(in.byte());
            auto payload = bytes_of(in.rest());
            std::vector<std::uint8_t> envelope;
            try {
                envelope = engine::make_envelope(header, payload, signer().as_envelope_signer());
            } catch (const std::exception&) {
                if (engine::is_valid_module_name(header.name) && engine::is_valid_module_version(header.version))
                    fuzz::broken("the writer refuses a valid name and version");
                break;
            }
            auto opened = engine::open_envelope(envelope, key);
            check_opened(opened, envelope);
            if (!opened.ok() || opened.header.kind != header.kind || opened.header.name != header.name ||
                opened.header.version != header.version ||
                !std::equal(opened.payload.begin(), opened.payload.end(), payload.begin(), payload.end()))
                fuzz::broken("a written envelope does not open with its own fields");
            // Any change of one byte must be refused.
            std::size_t at = envelope.size() > 10 ? 10 + (in.left() + envelope.size()) % (envelope.size() - 10) : 0;
            envelope[at] ^= 0x01;
            if (engine::open_envelope(envelope, key).ok()) fuzz::broken("a changed envelope still opens");
            break;
        }
        default: {
            std::string text = in.rest();
            engine::EnvelopeHeader header{engine::ModuleKind::Game, "fuzz.module", "1.0"};
            auto envelope = engine::make_envelope(header, bytes_of("payload"), signer().as_envelope_signer());
            auto opened = engine::open_envelope(envelope, text);
            bool same_key = engine::parse_public_key_hex(text) == engine::parse_public_key_hex(key);
            if (opened.ok() != same_key) fuzz::broken("an envelope opens under another key, or not under its own");
            break;
        }
    }
    return 0;
}
