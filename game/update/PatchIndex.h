#pragma once
// The patch index published beside a resource list ("Version.txt.patches" beside
// "Version.txt"): which delta patches the resource server holds for the files of that list.
// Text, UTF-8, every line ended by one line feed, fields separated by one space:
//   tv-patch-index 2                    magic and format
//   list Version.txt                    the list's file name
//   version 1.0.3.2                     the list's version text
//   patches 2                           how many patch lines follow
//   patch <base-md5> <base-size> <result-md5> <result-size> <patch-md5> <patch-size>
//         <window-log> <base-sha256> <result-sha256> <patch-sha256> <path>
//                                       (one line), ascending by path, then base MD5
//   bundle-patch <the same fields>      a patch of a bundle, made over the plain images of
//                                       both bundles and sealed under the bundle key
//                                       (engine/patch/BundlePatch.h)
// A patch turns the copy of <path> whose bytes have <base-md5> into the one whose bytes have
// <result-md5>; it lies at patch_path(entry) below the list's folder. The digests and sizes are
// always those of the files as listed and served (for a bundle patch: the sealed bundles and
// the sealed container), the window log that of the frame inside. Hexadecimal digits are
// lower-case; numbers are decimal without sign or leading zeros. The reader takes nothing it
// has not checked (the size, count and length limits below hold before anything is kept) and
// accepts one spelling only, the writer's.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace patch_index {

inline constexpr std::string_view kMagic = "tv-patch-index";
inline constexpr int kFormat = 2;
// The index of a list: the list's name followed by this.
inline constexpr std::string_view kFileSuffix = ".patches";
// Where the patches lie below the list's folder.
inline constexpr std::string_view kPatchFolder = "patches";

inline constexpr std::size_t kMaxFileBytes = 16u * 1024 * 1024;
inline constexpr std::size_t kMaxEntries = 65536;
inline constexpr std::size_t kMaxPathBytes = 1024;
inline constexpr std::size_t kMaxVersionBytes = 64;
inline constexpr std::size_t kMaxListNameBytes = 64;
inline constexpr std::int64_t kMaxFileSize = std::int64_t{1} << 40;

enum class Kind {
    Bytes,   // a zstd frame with the base file as its prefix
    Bundle,  // a sealed frame between the bundles' plain images
};

struct Entry {
    Kind kind = Kind::Bytes;
    std::string path;
    std::string base_md5;
    std::int64_t base_size = 0;
    std::string result_md5;
    std::int64_t result_size = 0;
    std::string patch_md5;
    std::int64_t patch_size = 0;
    int window_log = 0;  // the decoder's window the patch needs, log2 of its bytes
    std::string base_sha256;
    std::string result_sha256;
    std::string patch_sha256;
};

struct PatchIndex {
    std::string list_name;
    std::string version;
    std::vector<Entry> entries;  // ascending by (path, base_md5), no pair twice

    // The patch for `path` from the copy whose MD5 is `base_md5`, or nothing.
    const Entry* find(std::string_view path, std::string_view base_md5) const;
};

struct Reading {
    std::optional<PatchIndex> index;
    std::string error;  // why it was refused: the line and the rule, never the input's text
    bool ok() const { return index.has_value(); }
};

// Reads an index. Never throws for bad input.
Reading read(std::string_view bytes);

// The index as text; FormatError when a field is outside the format (so a publisher never
// writes what the reader refuses). Sorts the entries.
std::string write(PatchIndex index);

// "patches/<path>/<base-md5>-<result-md5>.zst" (".sealed" for a bundle patch): named by both
// ends, so a patch file never changes once published and two publications never write
// different bytes under one name.
std::string patch_path(const Entry& entry);

}  // namespace patch_index
