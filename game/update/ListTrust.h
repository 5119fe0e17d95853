#pragma once
// Whether a resource list may be used, when the deployment holds list-signing public keys.
// Checked in this order, each before anything of the next is looked at:
//   metadata present and within the reader's limits -> signed by a configured key -> the
//   signature verifies -> names this list -> not expired -> version not below the lowest
//   allowed (rollback) -> the list's bytes have the signed size and SHA-256 -> the list's
//   version line and entries are the signed ones.
// Then each downloaded file is checked against its signed SHA-256 and size (file_problem).
// Pure functions: the time and the lowest allowed version come from the caller, so the same
// inputs always give the same verdict. Never throws for bad input.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/fs/Sha256.h"
#include "game/update/ListMetadata.h"

namespace list_trust {

using list_metadata::PublicKey;

// The keys of the deployment settings' "list_signing_public_keys" (64 hexadecimal digits
// each); FormatError naming the position of one of another form.
std::vector<PublicKey> parse_keys(const std::vector<std::string>& hex_keys);

// The metadata file's name for a list: "Version.txt" -> "Version.txt.sig".
std::string metadata_name(std::string_view list_name);

enum class Verdict {
    Accepted,
    NoMetadata,  // the metadata file was not served
    Malformed,   // outside the format or its limits
    UnknownKey,  // names a key the deployment does not hold
    BadSignature,
    OtherList,      // signed for another list (the on-demand one for the main one, say)
    Expired,        // a frozen or stale publication
    Rollback,       // a version lower than the lowest allowed
    ListChanged,    // the list's bytes are not the signed ones
    EntriesDiffer,  // the list's version or entries are not those signed (a publisher's fault)
};
const char* verdict_name(Verdict verdict);

struct Context {
    std::span<const PublicKey> keys;
    std::string list_name;                      // "Version.txt" or "Version_async.txt"
    std::int64_t now = 0;                       // seconds since 1970-01-01 00:00 UTC
    std::optional<std::string> lowest_version;  // the highest accepted so far; nothing: any
};

struct Result {
    Verdict verdict = Verdict::Malformed;
    std::string reason;  // for the log: names the rule, never the input's text; empty when accepted
    // Set once the signature has verified (also on a later refusal, for the log's sake).
    std::optional<list_metadata::ListMetadata> metadata;
    bool accepted() const { return verdict == Verdict::Accepted; }
};

// The metadata alone, before the list is fetched (the client then caps the list's fetch at
// the signed list size). `metadata_bytes` is nothing when the server had no metadata file.
Result check_metadata(const Context& context, std::optional<std::string_view> metadata_bytes);
// The list's bytes against metadata that check_metadata accepted; another result is returned
// as it is.
Result check_list(Result verified, std::string_view list_bytes);
// Both steps.
Result check_signed_list(const Context& context, std::optional<std::string_view> metadata_bytes,
                         std::string_view list_bytes);

// Why a downloaded file may not be stored, or nothing when it is the signed one: the path must
// be listed in accepted metadata with this size and SHA-256.
std::optional<std::string> file_problem(const list_metadata::ListMetadata& metadata, std::string_view path,
                                        std::int64_t size, const engine::files::Sha256Digest& sha256);

}  // namespace list_trust
