#pragma once
// The signed envelope every code module travels in. Layout (integers little-endian):
//   magic      8 bytes  "TVMODULE"
//   format     u16      kEnvelopeFormat
//   kind       u16 length + text  "game" | "metadata"
//   name       u16 length + text  1..128 of [A-Za-z0-9._-]
//   version    u16 length + text  1..64 of [A-Za-z0-9._+-]
//   payload    u64 length + bytes (the shared library, or the metadata data)
//   signature  64 bytes: Ed25519 over every byte before it
// The signature is checked before any field after the format is read, so nothing of an
// unauthenticated envelope is interpreted beyond its first ten bytes.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

inline constexpr std::string_view kEnvelopeMagic = "TVMODULE";
inline constexpr std::uint16_t kEnvelopeFormat = 1;
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kPublicKeySize = 32;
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

// The bytes the signature covers; throws FormatError when the name or version is not allowed
// or the payload is too large.
std::vector<std::uint8_t> envelope_signed_part(const EnvelopeHeader& header, std::span<const std::uint8_t> payload);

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

// Checks the signature with the trusted key (64 hex digits; empty trusts nothing), then reads
// the fields. Never throws for bad input: the outcome says what was wrong.
OpenedEnvelope open_envelope(std::span<const std::uint8_t> envelope, std::string_view public_key_hex);

}  // namespace engine
