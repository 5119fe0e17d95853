#pragma once
// The signed metadata file published beside a resource list ("Version.txt.sig" beside
// "Version.txt", "Version_async.txt.sig" beside "Version_async.txt"). Text, UTF-8, every line
// ended by one line feed, fields separated by one space, in exactly this order:
//   tv-list-metadata 1                  magic and format (2 when a patch index is signed)
//   list Version.txt                    the list's file name
//   version 1.0.3.2                     the list's version text (its version line)
//   published 1766480185                seconds since 1970-01-01 00:00 UTC
//   expires 1767084985                  the same; later than published
//   list-sha256 <64 hex>                the list's bytes, as served
//   list-size 1234
//   patch-index <64 hex> <size>         format 2 only: the bytes of the patch index published
//                                       beside the list ("Version.txt.patches"), as served
//   key <64 hex>                        the list-signing public key that signed it
//   files 2                             how many "file" lines follow
//   file <64 hex> <size> <path>         one per listed path, paths in ascending byte order
//   signature <128 hex>                 Ed25519 over kSignatureDomain, a NUL byte, and every
//                                       byte of the file before this line
// Hexadecimal digits are lower-case; numbers are decimal without sign or leading zeros. The
// domain text keeps a signature made for anything else (a code module, another format) from
// ever counting as one over list metadata. The reader takes nothing it has not checked: the
// size, count and length limits below hold before anything is kept.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/fs/Sha256.h"

namespace list_metadata {

inline constexpr std::string_view kMagic = "tv-list-metadata";
inline constexpr int kFormat = 1;
// A publication with a signed patch index; a reader of format 1 only refuses it by its number
// rather than misreading it.
inline constexpr int kFormatWithPatchIndex = 2;
inline constexpr std::string_view kSignatureDomain = "tv-list-signing-key:resource-list-metadata:1";
// The metadata file of a list: the list's name followed by this.
inline constexpr std::string_view kFileSuffix = ".sig";

inline constexpr std::size_t kMaxFileBytes = 32u * 1024 * 1024;
inline constexpr std::size_t kMaxFiles = 262144;
inline constexpr std::size_t kMaxPathBytes = 1024;
inline constexpr std::size_t kMaxVersionBytes = 64;
inline constexpr std::size_t kMaxListNameBytes = 64;

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

struct SignedFile {
    std::string path;
    engine::files::Sha256Digest sha256{};
    std::int64_t size = 0;
};

// The size and SHA-256 of a file signed by name rather than as a listed path.
struct SignedBytes {
    engine::files::Sha256Digest sha256{};
    std::int64_t size = 0;
};

struct ListMetadata {
    std::string list_name;
    std::string version;
    std::int64_t published = 0;
    std::int64_t expires = 0;
    engine::files::Sha256Digest list_sha256{};
    std::int64_t list_size = 0;
    std::optional<SignedBytes> patch_index;  // format 2: the patch index beside the list
    PublicKey key{};
    std::vector<SignedFile> files;  // ascending by path, no path twice
    Signature signature{};
    std::size_t signed_size = 0;  // bytes of the file before the signature line (after reading)

    // The signed digest and size of a listed path, or nothing.
    const SignedFile* find(std::string_view path) const;
};

struct Reading {
    std::optional<ListMetadata> metadata;
    std::string error;  // why it was refused: the line and the rule, never the input's text
    bool ok() const { return metadata.has_value(); }
};

// Reads a metadata file. Never throws for bad input; checks the form only, not the signature.
Reading read(std::string_view bytes);

// Whether a text may be a list name: 1..64 of letters, digits, '.', '_', '-'.
bool is_valid_list_name(std::string_view name);

// The writer's half: every line before the signature line; FormatError when a field is outside
// the format (so a publisher never writes what the reader refuses).
std::string signed_part(const ListMetadata& metadata);
// The message the signature covers.
std::string signature_message(std::string_view signed_part);
// The whole file: the signed part followed by the signature line.
std::string with_signature(std::string_view signed_part, const Signature& signature);

}  // namespace list_metadata
