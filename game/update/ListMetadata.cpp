/*
 * Reads and writes the signed, line-based description of a resource list. read() runs
 * read_or_refuse(), which takes the lines in one fixed order through Lines and stops at the first
 * problem. For writing, signed_part() builds the text before the signature line,
 * signature_message() the bytes to sign, and with_signature() the finished file. The signature is
 * only decoded here, not verified; signed_size tells a caller which leading bytes it covers.
 * Reader and writer share their name, version and path checks, so a rule changed in one place
 * applies to both.
 */
#include "game/update/ListMetadata.h"

#include <algorithm>
#include <charconv>

#include "engine/core/Errors.h"
#include "engine/fs/Files.h"
#include "game/update/VersionMgr.h"

namespace list_metadata {

namespace {

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// Takes an unsigned char because bytes from 0x80 up, as in UTF-8 names, would be negative in a
// signed char and pass for control characters.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// A version text as the list's version line carries it, without white space of its own.
bool is_valid_version(std::string_view version) {
    if (version.empty() || version.size() > kMaxVersionBytes) return false;
    for (char c : version)
        if (!(c >= '0' && c <= '9') && c != '.') return false;
    return is_version_text(version);
}

// A path the list can carry: no "," (the list splits there), no control character.
bool is_valid_path(std::string_view path) {
    if (path.empty() || path.size() > kMaxPathBytes) return false;
    for (unsigned char c : path)
        if (is_control(c) || c == ',') return false;
    return true;
}

// Accepts exactly two lower-case digits per byte, so a digest has a single spelling: "1f" gives 1
// * 16 + 15 = 31, while "1F" is refused. On false, out may be partly filled.
template <std::size_t N>
bool parse_hex(std::string_view text, std::array<std::uint8_t, N>& out) {
    if (text.size() != 2 * N) return false;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < N; ++i) {
        int high = digit(text[2 * i]);
        int low = digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        out[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return true;
}

// A non-negative decimal without sign or leading zeros that fits a signed 64-bit integer.
bool parse_number(std::string_view text, std::int64_t& value) {
    // The largest signed 64-bit value has 19 digits, so longer texts cannot fit. "0" passes and
    // "07" does not. A 19-digit text can still be too large, such as 9999999999999999999;
    // from_chars reports that one as an error.
    if (text.empty() || text.size() > 19 || (text.size() > 1 && text.front() == '0')) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// Carries the reason for a refusal from any depth of the parser to read(), which catches only this
// type; other exceptions, such as a failed allocation, pass through to the caller.
class Refused {
public:
    explicit Refused(std::string reason) : m_reason(std::move(reason)) {}
    const std::string& reason() const { return m_reason; }

private:
    std::string m_reason;
};

// Hands out the lines of the file in order; every line must end with a line feed.
class Lines {
public:
    explicit Lines(std::string_view bytes) : m_bytes(bytes) {}

    // The value after "<keyword> " on the next line.
    std::string_view expect(std::string_view keyword) {
        std::string_view line = next(keyword);
        // The length test comes first so that line[keyword.size()] is inside the line. A line with
        // nothing after the space yields an empty value, which the callers' own checks refuse.
        if (line.size() <= keyword.size() || line.substr(0, keyword.size()) != keyword || line[keyword.size()] != ' ')
            fail("is not the \"" + std::string(keyword) + "\" line");
        return line.substr(keyword.size() + 1);
    }
    [[noreturn]] void fail(const std::string& problem) const {
        throw Refused("line " + std::to_string(m_number) + " " + problem);
    }
    std::size_t offset() const { return m_at; }
    bool at_end() const { return m_at == m_bytes.size(); }

private:
    std::string_view next(std::string_view keyword) {
        // Counted before the line is looked at, so that fail() names the line being read, starting
        // from 1, even when that line is missing.
        ++m_number;
        if (m_at >= m_bytes.size()) fail("is missing (the \"" + std::string(keyword) + "\" line)");
        std::size_t end = m_bytes.find('\n', m_at);
        if (end == std::string_view::npos) fail("does not end with a line feed");
        std::string_view line = m_bytes.substr(m_at, end - m_at);
        m_at = end + 1;
        // A carriage return counts as a control character, so a file with CR LF line ends is
        // refused at its first line.
        for (unsigned char c : line)
            if (is_control(c)) fail("holds a control character");
        return line;
    }

    std::string_view m_bytes;
    std::size_t m_at = 0;
    std::size_t m_number = 0;
};

ListMetadata read_or_refuse(std::string_view bytes) {
    if (bytes.size() > kMaxFileBytes)
        throw Refused("the file is larger than " + std::to_string(kMaxFileBytes) + " bytes");
    Lines lines(bytes);
    ListMetadata out;
    const std::string_view format = lines.expect(kMagic);
    // Compared as text, so a format number with a leading zero or a trailing space is refused.
    const bool with_patch_index = format == std::to_string(kFormatWithPatchIndex);
    if (format != std::to_string(kFormat) && !with_patch_index)
        lines.fail("names a format other than " + std::to_string(kFormat) + " or " +
                   std::to_string(kFormatWithPatchIndex));

    out.list_name = std::string(lines.expect("list"));
    if (!is_valid_list_name(out.list_name))
        lines.fail("names a list outside 1 to 64 of letters, digits, '.', '_', '-'");
    out.version = std::string(lines.expect("version"));
    if (!is_valid_version(out.version)) lines.fail("is not a version text of 2 to 4 numbers");
    if (!parse_number(lines.expect("published"), out.published)) lines.fail("is not a time in seconds");
    if (!parse_number(lines.expect("expires"), out.expires)) lines.fail("is not a time in seconds");
    if (out.expires <= out.published) lines.fail("expires no later than the publication");
    if (!parse_hex(lines.expect("list-sha256"), out.list_sha256)) lines.fail("is not 64 lower-case hexadecimal digits");
    if (!parse_number(lines.expect("list-size"), out.list_size)) lines.fail("is not a size");
    // The line is required in this format and refused in the other, where the next expect() wants
    // "key" in its place.
    if (with_patch_index) {
        std::string_view value = lines.expect("patch-index");
        SignedBytes index;
        std::size_t space = value.find(' ');
        if (space == std::string_view::npos || !parse_hex(value.substr(0, space), index.sha256) ||
            !parse_number(value.substr(space + 1), index.size))
            lines.fail("is not \"patch-index <sha256> <size>\"");
        out.patch_index = index;
    }
    if (!parse_hex(lines.expect("key"), out.key)) lines.fail("is not 64 lower-case hexadecimal digits");
    std::int64_t count = 0;
    if (!parse_number(lines.expect("files"), count)) lines.fail("is not a count");
    if (static_cast<std::uint64_t>(count) > kMaxFiles)
        lines.fail("counts more than " + std::to_string(kMaxFiles) + " files");
    // Each file line takes at least 74 bytes: a count the file cannot hold is refused before
    // anything is reserved for it.
    if (static_cast<std::uint64_t>(count) > (bytes.size() - lines.offset()) / 74)
        lines.fail("counts more files than follow");
    // The 74 bytes are "file " (5), the digest (64), a space, one size digit, a space, one path
    // byte and the line feed. With 740 bytes left, a count of 10 passes and 11 is refused, so the
    // reservation stays in proportion to the input.
    out.files.reserve(static_cast<std::size_t>(count));

    for (std::int64_t i = 0; i < count; ++i) {
        std::string_view value = lines.expect("file");
        SignedFile file;
        std::size_t space = value.find(' ');
        // Without the npos test, space + 1 would wrap round to 0 and the search would start again
        // at the front of the value.
        std::size_t second = space == std::string_view::npos ? space : value.find(' ', space + 1);
        if (second == std::string_view::npos) lines.fail("is not \"file <sha256> <size> <path>\"");
        if (!parse_hex(value.substr(0, space), file.sha256))
            lines.fail("has a digest other than 64 lower-case hexadecimal digits");
        if (!parse_number(value.substr(space + 1, second - space - 1), file.size))
            lines.fail("has a size that is not a number");
        // The path is the rest of the line, so it may contain spaces: "12 a b.txt" after the
        // digest gives size 12 and path "a b.txt".
        std::string_view path = value.substr(second + 1);
        if (!is_valid_path(path)) lines.fail("has a path outside 1 to 1024 bytes without ',' or control characters");
        // Strictly rising byte order rules out duplicates and is what the binary search in
        // ListMetadata::find() relies on. Upper-case letters sort before lower-case ones, so "B"
        // must come before "a".
        if (!out.files.empty() && !(std::string_view(out.files.back().path) < path))
            lines.fail("is out of order or repeats a path");
        file.path = std::string(path);
        out.files.push_back(std::move(file));
    }

    // Taken before the signature line is read, so it is the length of everything up to and
    // including the last file line's line feed, or the "files" line's when the count is 0.
    out.signed_size = lines.offset();
    if (!parse_hex(lines.expect("signature"), out.signature)) lines.fail("is not 128 lower-case hexadecimal digits");
    // Bytes after the signature would lie outside the signed part, so the file must end here.
    if (!lines.at_end()) throw Refused("the file has bytes after the signature line");
    return out;
}

}  // namespace

// Matches the exact bytes of the path. The result points into files, so it is valid only until
// that vector changes; metadata filled by hand must be sorted by path for the search to work.
const SignedFile* ListMetadata::find(std::string_view path) const {
    auto it = std::lower_bound(files.begin(), files.end(), path, [](const SignedFile& file, std::string_view wanted) {
        return std::string_view(file.path) < wanted;
    });
    return it != files.end() && it->path == path ? &*it : nullptr;
}

bool is_valid_list_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxListNameBytes) return false;
    return std::all_of(name.begin(), name.end(), is_name_char);
}

Reading read(std::string_view bytes) {
    Reading reading;
    try {
        // The parser returns a complete value or throws, so a refused file leaves nothing
        // half-read in metadata.
        reading.metadata = read_or_refuse(bytes);
    } catch (const Refused& refused) {
        reading.error = refused.reason();
    }
    return reading;
}

// Checks the values while writing them and throws engine::FormatError for one the reader would
// refuse, so that such a file fails before it is signed. The order of the lines must match
// read_or_refuse().
std::string signed_part(const ListMetadata& metadata) {
    auto fail = [](const std::string& problem) { throw engine::FormatError("list metadata: " + problem); };
    if (!is_valid_list_name(metadata.list_name))
        fail("the list name is outside 1 to 64 of letters, digits, '.', '_', '-'");
    if (!is_valid_version(metadata.version)) fail("the version is not a version text of 2 to 4 numbers");
    if (metadata.published < 0 || metadata.expires <= metadata.published)
        fail("the expiry is not after the publication");
    if (metadata.list_size < 0) fail("the list size is negative");
    if (metadata.patch_index && metadata.patch_index->size < 0) fail("the patch index size is negative");
    if (metadata.files.size() > kMaxFiles) fail("more than " + std::to_string(kMaxFiles) + " files");

    std::string out;
    out.reserve(512 + metadata.files.size() * 100);
    auto line = [&](std::string_view keyword, std::string_view value) {
        out.append(keyword).append(" ").append(value).append("\n");
    };
    // The format number follows from whether a patch index is present, which keeps it in step with
    // the optional line below.
    line(kMagic, std::to_string(metadata.patch_index ? kFormatWithPatchIndex : kFormat));
    line("list", metadata.list_name);
    line("version", metadata.version);
    line("published", std::to_string(metadata.published));
    line("expires", std::to_string(metadata.expires));
    line("list-sha256", engine::files::to_hex_lower(metadata.list_sha256));
    line("list-size", std::to_string(metadata.list_size));
    if (metadata.patch_index)
        line("patch-index", engine::files::to_hex_lower(metadata.patch_index->sha256) + " " +
                                std::to_string(metadata.patch_index->size));
    line("key", engine::files::to_hex_lower(metadata.key));
    line("files", std::to_string(metadata.files.size()));
    const SignedFile* previous = nullptr;
    for (const auto& file : metadata.files) {
        if (!is_valid_path(file.path)) fail("a path is outside 1 to 1024 bytes without ',' or control characters");
        if (file.size < 0) fail("a file size is negative");
        if (previous && !(previous->path < file.path)) fail("the files are out of order or repeat a path");
        line("file", engine::files::to_hex_lower(file.sha256) + " " + std::to_string(file.size) + " " + file.path);
        previous = &file;
    }
    // The signature line still to come takes "signature " (10), a line feed (1) and two digits per
    // signature byte; for 64 bytes that is 11 + 128 = 139.
    if (out.size() + 11 + 2 * sizeof(Signature) > kMaxFileBytes) fail("the file would be larger than the reader takes");
    return out;
}

// The prefix ties a signature to this use, and the zero byte marks where the prefix ends. Signing
// and checking must both build the message here, or the signature will not match.
std::string signature_message(std::string_view signed_part) {
    std::string message;
    message.reserve(kSignatureDomain.size() + 1 + signed_part.size());
    message.append(kSignatureDomain).push_back('\0');
    message.append(signed_part);
    return message;
}

// Expects signed_part to end with a line feed, as the text from signed_part() does; otherwise the
// signature would join the last line.
std::string with_signature(std::string_view signed_part, const Signature& signature) {
    std::string out(signed_part);
    out.append("signature ").append(engine::files::to_hex_lower(signature)).append("\n");
    return out;
}

}  // namespace list_metadata
