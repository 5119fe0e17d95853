#pragma once
// The signed envelope every code module travels in. Layout, format 2 (integers little-endian):
//   head:
//     magic      8 bytes  "TVMODULE"
//     format     u16      kEnvelopeFormat
//     head size  u16      bytes of the head, magic to digest
//     kind       u16 length + text  "game" | "metadata"
//     name       u16 length + text  1..128 of [A-Za-z0-9._-]
//     version    u16 length + text  1..64 of [A-Za-z0-9._+-]
//     payload    u64 length
//     digest     32 bytes: SHA-256 of the payload
//   signature  64 bytes: Ed25519 over kSignatureDomain followed by the head
//   payload    the shared library, or the metadata data
// The signature covers a small head, not the whole payload, so checking it costs the same for
// any module; the payload is then held to the signed digest. The domain text keeps a signature
// made for anything else from ever passing as an envelope's. Only the first twelve bytes of an
// unauthenticated envelope are read (to find the head); its fields are read after the check.
// Format 1 (a signature over the whole envelope) is not read: nothing published uses it.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

inline constexpr std::string_view kEnvelopeMagic = "TVMODULE";
inline constexpr std::uint16_t kEnvelopeFormat = 2;
// Signed before the head, with its terminating zero, so no head can extend the text.
inline constexpr char kSignatureDomainText[] = "torva code module envelope, format 2";
inline constexpr std::string_view kSignatureDomain{kSignatureDomainText, sizeof kSignatureDomainText};
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kPayloadDigestSize = 32;
inline constexpr std::uint64_t kMaxPayloadSize = 512ull * 1024 * 1024;

enum class ModuleKind { Game, Metadata };

// "game", "metadata"
const char* module_kind_name(ModuleKind kind);
std::optional<ModuleKind> parse_module_kind(std::string_view text);

// Whether a text may be a module name or version (also keeps log lines free of control bytes).
bool is_valid_module_name(std::string_view name);
bool is_valid_module_version(std::string_view version);

struct EnvelopeHeader {
    ModuleKind kind = ModuleKind::Game;
    std::string name;
    std::string version;
};

// The head of an envelope for this payload (its digest included); throws FormatError when the
// name or version is not allowed or the payload is too large.
std::vector<std::uint8_t> envelope_head(const EnvelopeHeader& header, std::span<const std::uint8_t> payload);
// What the signature is made over: kSignatureDomain followed by the head.
std::vector<std::uint8_t> envelope_signed_message(std::span<const std::uint8_t> head);

// Signs a message with the publisher's key (tools/sign holds the private side).
using EnvelopeSigner = std::function<std::array<std::uint8_t, kSignatureSize>(std::span<const std::uint8_t> message)>;
// A complete envelope: head, signature, payload.
std::vector<std::uint8_t> make_envelope(const EnvelopeHeader& header, std::span<const std::uint8_t> payload,
                                        const EnvelopeSigner& sign);

// Raw Ed25519 public key from 64 hexadecimal digits; nothing when the text has another form.
std::optional<std::array<std::uint8_t, kPublicKeySize>> parse_public_key_hex(std::string_view hex);

enum class EnvelopeCheck { Ok, Malformed, BadSignature };

// A verified envelope. `payload` points into the bytes given to open_envelope.
struct OpenedEnvelope {
    EnvelopeCheck check = EnvelopeCheck::Malformed;
    std::string reason;  // why it was refused; empty when Ok
    EnvelopeHeader header;
    std::span<const std::uint8_t> payload;
    std::span<const std::uint8_t> signature;
    bool ok() const { return check == EnvelopeCheck::Ok; }
};

// Checks the signature with the trusted key (64 hex digits; empty trusts nothing), reads the
// fields, then holds the payload to its signed digest. Never throws for bad input: the outcome
// says what was wrong.
OpenedEnvelope open_envelope(std::span<const std::uint8_t> envelope, std::string_view public_key_hex);

// The first half of open_envelope: the signature holds over the head and the payload has its
// signed length, but its content is not yet held to `digest`. For a caller that checks the
// payload while it does something else with it (the game module's memory file is written
// meanwhile); everything else uses open_envelope.
struct SignedHead {
    EnvelopeCheck check = EnvelopeCheck::Malformed;
    std::string reason;
    EnvelopeHeader header;
    std::span<const std::uint8_t> payload;
    std::span<const std::uint8_t> signature;
    std::array<std::uint8_t, kPayloadDigestSize> digest{};  // what the payload's SHA-256 must be
    bool ok() const { return check == EnvelopeCheck::Ok; }
};
SignedHead open_envelope_head(std::span<const std::uint8_t> envelope, std::string_view public_key_hex);
// Whether the payload is the one the head was signed for (its SHA-256 is the signed digest).
bool payload_matches(std::span<const std::uint8_t> payload, const std::array<std::uint8_t, kPayloadDigestSize>& digest);

}  // namespace engine
