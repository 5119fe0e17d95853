/*
 * Writes and reads the signed container that carries a module: head, signature, then payload. The
 * signature covers a domain prefix plus the head, and the head holds the payload's size and
 * SHA-256, so the payload is bound to the signature without being signed directly. Writing goes
 * through make_envelope. Reading goes through open_envelope_head, which leaves the digest to the
 * caller, or open_envelope, which checks it too. Opened results view the caller's envelope memory,
 * so that memory must outlive them.
 */
#include "engine/hot/ModuleEnvelope.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <string>

#include "engine/core/Errors.h"
#include "engine/fs/Sha256.h"

namespace engine {

namespace {

constexpr std::size_t kMaxNameLength = 128;
constexpr std::size_t kMaxVersionLength = 64;
// Magic, format and head size: all that is read before the signature is checked.
constexpr std::size_t kPreambleSize = 8 + 2 + 2;
// The head with three empty texts, and with the longest ones.
constexpr std::size_t kMinHeadSize = kPreambleSize + 3 * 2 + 8 + kPayloadDigestSize;
// The 8 is the length of "metadata", the longer kind name. With a 32-byte digest the shortest head
// is 12 + 6 + 8 + 32 = 58 bytes and the longest 58 + 8 + 128 + 64 = 258, which fits the 16-bit
// size field.
constexpr std::size_t kMaxHeadSize = kMinHeadSize + 8 + kMaxNameLength + kMaxVersionLength;
// An empty payload is allowed, so head and signature alone make the smallest envelope: 58 + 64 =
// 122 bytes.
constexpr std::size_t kMinimumSize = kMinHeadSize + kSignatureSize;

// Spelled out as ASCII ranges so the result does not depend on the locale; slashes, quotes, spaces
// and control characters are all rejected.
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// Low byte first whatever the host's byte order: 75 is written as 4b 00.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xff));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>((value >> (8 * i)) & 0xff));
}

// The length has 16 bits and a longer text would have its length cut, so callers pass texts
// already limited to 128 bytes or fewer.
void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
    put_u16(out, static_cast<std::uint16_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

// Reads the signed fields in order; every read is bounds-checked.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}
    bool u16(std::uint16_t& value) {
        if (remaining() < 2) return false;
        value = static_cast<std::uint16_t>(m_bytes[m_at] | (m_bytes[m_at + 1] << 8));
        m_at += 2;
        return true;
    }
    bool u64(std::uint64_t& value) {
        if (remaining() < 8) return false;
        value = 0;
        // Each byte is widened to 64 bits before the shift; shifting a plain int by up to 56 would
        // be undefined.
        for (int i = 0; i < 8; ++i) value |= std::uint64_t(m_bytes[m_at + i]) << (8 * i);
        m_at += 8;
        return true;
    }
    bool text(std::string& value) {
        std::uint16_t length = 0;
        // A failed read may already have consumed the length, so a reader must be dropped after
        // its first failure.
        if (!u16(length) || remaining() < length) return false;
        value.assign(reinterpret_cast<const char*>(m_bytes.data() + m_at), length);
        m_at += length;
        return true;
    }
    // Gives a view into the source bytes, not a copy. The length is compared at its full 64 bits
    // before being narrowed.
    bool bytes(std::uint64_t length, std::span<const std::uint8_t>& value) {
        if (remaining() < length) return false;
        value = m_bytes.subspan(m_at, static_cast<std::size_t>(length));
        m_at += static_cast<std::size_t>(length);
        return true;
    }
    // Not bounds-checked: the caller must know that `count` bytes remain, or remaining() would
    // wrap to a huge value.
    void skip(std::size_t count) { m_at += count; }
    std::size_t remaining() const { return m_bytes.size() - m_at; }

private:
    std::span<const std::uint8_t> m_bytes;
    std::size_t m_at = 0;
};

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Returns false both for a wrong signature and for any OpenSSL failure, so an error can never pass
// as a valid signature.
bool verify_ed25519(const std::array<std::uint8_t, kPublicKeySize>& public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
    if (!context) return false;
    // No digest is named because Ed25519 does its own hashing; it also needs the whole message in
    // one call, hence the one-shot verify below.
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // Compared with 1 because OpenSSL can report errors with negative values, which would count as
    // true in a plain test.
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// SHA-256 of the payload; false when OpenSSL cannot give it.
bool sha256(std::span<const std::uint8_t> bytes, std::array<std::uint8_t, kPayloadDigestSize>& digest) {
    // An empty span may have a null data pointer, so a real address is passed along with size 0.
    static const std::uint8_t kNothing = 0;
    try {
        digest = files::sha256_bytes(bytes.empty() ? &kNothing : bytes.data(), bytes.size());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The header, payload and signature stay at their defaults, so a refusal exposes nothing read from
// the envelope.
OpenedEnvelope refused(EnvelopeCheck check, std::string reason) {
    OpenedEnvelope out;
    out.check = check;
    out.reason = std::move(reason);
    return out;
}

}  // namespace

const char* module_kind_name(ModuleKind kind) {
    switch (kind) {
        case ModuleKind::Game:
            return "game";
        case ModuleKind::Metadata:
            return "metadata";
    }
    return "unknown";
}

// The reverse of module_kind_name for the two kinds. The match is exact, so "Game" gives nullopt.
std::optional<ModuleKind> parse_module_kind(std::string_view text) {
    if (text == "game") return ModuleKind::Game;
    if (text == "metadata") return ModuleKind::Metadata;
    return std::nullopt;
}

// The limit counts bytes. Writer and reader both apply this check, so a name that can be written
// can also be read back.
bool is_valid_module_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameLength) return false;
    for (char c : name)
        if (!is_name_char(c)) return false;
    return true;
}

// Allows '+' on top of the name characters, so "1.2.0+7" is a valid version but not a valid name.
bool is_valid_module_version(std::string_view version) {
    if (version.empty() || version.size() > kMaxVersionLength) return false;
    for (char c : version)
        if (!is_name_char(c) && c != '+') return false;
    return true;
}

// The field order here must stay in step with the reads in open_envelope_head: magic, format, head
// size, kind, name, version, payload size, digest.
std::vector<std::uint8_t> envelope_head(const EnvelopeHeader& header, std::span<const std::uint8_t> payload) {
    if (!is_valid_module_name(header.name))
        throw FormatError("module name \"" + header.name + "\" is not 1 to 128 of letters, digits, '.', '_', '-'");
    if (!is_valid_module_version(header.version))
        throw FormatError("module version \"" + header.version +
                          "\" is not 1 to 64 of letters, digits, '.', '_', '-', '+'");
    if (payload.size() > kMaxPayloadSize) throw FormatError("module payload is larger than 512 MiB");
    std::array<std::uint8_t, kPayloadDigestSize> digest{};
    if (!sha256(payload, digest)) throw FormatError("cannot compute the SHA-256 of the module payload");
    const char* kind = module_kind_name(header.kind);
    // Worked out first because the size is stored ahead of the fields it counts. The three length
    // prefixes are already in kMinHeadSize: "game", "game.dll" and "1.2.0" give 58 + 4 + 8 + 5 =
    // 75.
    const std::size_t head_size =
        kMinHeadSize + std::char_traits<char>::length(kind) + header.name.size() + header.version.size();
    std::vector<std::uint8_t> out(kEnvelopeMagic.begin(), kEnvelopeMagic.end());
    put_u16(out, kEnvelopeFormat);
    put_u16(out, static_cast<std::uint16_t>(head_size));
    put_text(out, kind);
    put_text(out, header.name);
    put_text(out, header.version);
    put_u64(out, payload.size());
    out.insert(out.end(), digest.begin(), digest.end());
    return out;
}

// The prefix keeps a signature made for another purpose with the same key from counting as a
// module signature. It is not stored in the envelope, so signing and verifying must both build the
// message here.
std::vector<std::uint8_t> envelope_signed_message(std::span<const std::uint8_t> head) {
    std::vector<std::uint8_t> message(kSignatureDomain.size() + head.size());
    std::copy(kSignatureDomain.begin(), kSignatureDomain.end(), message.begin());
    std::copy(head.begin(), head.end(), message.begin() + static_cast<std::ptrdiff_t>(kSignatureDomain.size()));
    return message;
}

std::vector<std::uint8_t> make_envelope(const EnvelopeHeader& header, std::span<const std::uint8_t> payload,
                                        const EnvelopeSigner& sign) {
    std::vector<std::uint8_t> envelope = envelope_head(header, payload);
    // The reader takes exactly kSignatureSize bytes after the head, so `sign` has to return that
    // many for the envelope to open.
    const auto signature = sign(envelope_signed_message(envelope));
    envelope.reserve(envelope.size() + signature.size() + payload.size());
    envelope.insert(envelope.end(), signature.begin(), signature.end());
    envelope.insert(envelope.end(), payload.begin(), payload.end());
    return envelope;
}

// Accepts either letter case but no prefix or spaces. The length check comes first and keeps every
// index below in range.
std::optional<std::array<std::uint8_t, kPublicKeySize>> parse_public_key_hex(std::string_view hex) {
    if (hex.size() != 2 * kPublicKeySize) return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::array<std::uint8_t, kPublicKeySize> key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        int high = digit(hex[2 * i]);
        int low = digit(hex[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // Two digits make one byte, high half first: "3f" gives 3 * 16 + 15 = 63.
        key[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return key;
}

// Before the signature verifies, only the magic, format and head size are interpreted. On success
// the payload's length is confirmed but its bytes are not: the caller must still run
// payload_matches before using them.
SignedHead open_envelope_head(std::span<const std::uint8_t> envelope, std::string_view public_key_hex) {
    SignedHead out;
    auto refuse = [&out](EnvelopeCheck check, std::string reason) {
        // Clears fields that may already have been read, so a refused head carries only its check
        // and reason.
        out = SignedHead{};
        out.check = check;
        out.reason = std::move(reason);
        return out;
    };
    if (public_key_hex.empty())
        return refuse(EnvelopeCheck::BadSignature, "no code-signing public key is configured, so no module is trusted");
    auto key = parse_public_key_hex(public_key_hex);
    if (!key) return refuse(EnvelopeCheck::BadSignature, "the code-signing public key is not 64 hexadecimal digits");

    // Guarantees that the fixed offsets read below exist and that subtracting kSignatureSize from
    // the envelope size cannot wrap.
    if (envelope.size() < kMinimumSize)
        return refuse(EnvelopeCheck::Malformed, "envelope too short (" + std::to_string(envelope.size()) + " bytes)");
    if (!std::equal(kEnvelopeMagic.begin(), kEnvelopeMagic.end(), envelope.begin()))
        return refuse(EnvelopeCheck::Malformed, "not a code module envelope");
    std::uint16_t format = static_cast<std::uint16_t>(envelope[8] | (envelope[9] << 8));
    if (format != kEnvelopeFormat)
        return refuse(EnvelopeCheck::Malformed, "unsupported envelope format " + std::to_string(format));
    std::size_t head_size = static_cast<std::size_t>(envelope[10] | (envelope[11] << 8));
    // The head size is not yet authenticated, so it is bounded before it is used to slice. In a
    // 122-byte envelope 122 - 64 leaves 58, so only the shortest head fits.
    if (head_size < kMinHeadSize || head_size > kMaxHeadSize || envelope.size() - kSignatureSize < head_size)
        return refuse(EnvelopeCheck::Malformed, "envelope head size " + std::to_string(head_size) + " is impossible");

    // Starts at byte 0, so the magic, format and head size read above are covered by the signature
    // as well.
    auto head = envelope.first(head_size);
    auto signature = envelope.subspan(head_size, kSignatureSize);
    if (!verify_ed25519(*key, envelope_signed_message(head), signature))
        return refuse(EnvelopeCheck::BadSignature, "signature does not verify");

    // Authenticated from here on; a failure below means the signer wrote a bad envelope, or the
    // payload is not the one signed.
    Reader reader(head);
    reader.skip(kPreambleSize);
    std::string kind;
    std::uint64_t payload_size = 0;
    std::span<const std::uint8_t> signed_digest;
    // The || chain stops at the first failed read, so later fields are never taken from a wrong
    // position.
    if (!reader.text(kind) || !reader.text(out.header.name) || !reader.text(out.header.version) ||
        !reader.u64(payload_size) || !reader.bytes(kPayloadDigestSize, signed_digest))
        return refuse(EnvelopeCheck::Malformed, "envelope fields are cut short");
    // The fields must fill the head exactly; a signed head with extra bytes is refused rather than
    // having them ignored.
    if (reader.remaining() != 0) return refuse(EnvelopeCheck::Malformed, "envelope head is longer than its fields");
    auto parsed_kind = parse_module_kind(kind);
    if (!parsed_kind) return refuse(EnvelopeCheck::Malformed, "unknown module kind");
    if (!is_valid_module_name(out.header.name) || !is_valid_module_version(out.header.version))
        return refuse(EnvelopeCheck::Malformed, "module name or version has characters outside the allowed set");
    const std::size_t payload_at = head_size + kSignatureSize;
    // Must be equal, so both a truncated payload and added trailing bytes are refused. With a
    // 75-byte head the payload starts at 75 + 64 = 139, and a 1000-byte envelope must have 861 as
    // its signed size.
    if (payload_size != envelope.size() - payload_at)
        return refuse(EnvelopeCheck::BadSignature, "payload is " + std::to_string(envelope.size() - payload_at) +
                                                       " bytes, the signed size is " + std::to_string(payload_size));
    out.header.kind = *parsed_kind;
    out.payload = envelope.subspan(payload_at);
    out.signature = signature;
    std::copy(signed_digest.begin(), signed_digest.end(), out.digest.begin());
    // Set once every check has passed; the early returns above all go through `refuse`.
    out.check = EnvelopeCheck::Ok;
    return out;
}

bool payload_matches(std::span<const std::uint8_t> payload,
                     const std::array<std::uint8_t, kPayloadDigestSize>& digest) {
    std::array<std::uint8_t, kPayloadDigestSize> actual{};
    // A digest that cannot be computed counts as a mismatch. CRYPTO_memcmp takes the same time
    // wherever the first difference lies.
    return sha256(payload, actual) && CRYPTO_memcmp(actual.data(), digest.data(), digest.size()) == 0;
}

// Hashes the payload only after the head has verified, so a badly signed envelope costs no pass
// over its payload.
OpenedEnvelope open_envelope(std::span<const std::uint8_t> envelope, std::string_view public_key_hex) {
    SignedHead head = open_envelope_head(envelope, public_key_hex);
    if (head.ok() && !payload_matches(head.payload, head.digest))
        return refused(EnvelopeCheck::BadSignature, "payload does not match its signed digest");
    OpenedEnvelope out;
    out.check = head.check;
    out.reason = std::move(head.reason);
    // A refused head passes on its check and reason, while the other fields keep their defaults.
    if (!head.ok()) return out;
    out.header = std::move(head.header);
    out.payload = head.payload;
    out.signature = head.signature;
    return out;
}

}  // namespace engine
