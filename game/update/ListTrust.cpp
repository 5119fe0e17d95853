/*
 * Decides whether a resource list and the files it names are the signed ones, giving a verdict and
 * a reason for each refusal. check_metadata authenticates the metadata bytes, then applies the
 * name, expiry and rollback rules; check_list takes its Result and compares the list's bytes, then
 * its lines, with the signed fields. file_problem does the same for one file. No state is kept
 * between calls, so the metadata travels inside the Result.
 */
#include "game/update/ListTrust.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "engine/core/Errors.h"
#include "engine/hot/ModuleEnvelope.h"
#include "game/update/ResourceList.h"
#include "game/update/VersionMgr.h"

namespace list_trust {

namespace {

using list_metadata::ListMetadata;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Ed25519 hashes the message itself, so the digest argument stays null and the whole message goes
// through one EVP_DigestVerify call. Only a return of 1 means verified: errors may be negative,
// which a plain truth test would accept.
bool verify_ed25519(const PublicKey& public_key, std::string_view message, const list_metadata::Signature& signature) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
    if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// The metadata is taken by reference, so a reason built from its fields is complete before the
// move.
Result refused(Verdict verdict, std::string reason) {
    Result result;
    result.verdict = verdict;
    result.reason = std::move(reason);
    return result;
}
Result refused(Verdict verdict, std::string reason, ListMetadata&& metadata) {
    Result result = refused(verdict, std::move(reason));
    result.metadata = std::move(metadata);
    return result;
}

// Why the list's version line and entries are not the signed ones, or nothing.
std::optional<std::string> entries_problem(const ListMetadata& metadata, std::string_view list) {
    // One flag per signed path, at its index in metadata.files. Every entry must be signed and
    // new, so a count equal to files.size() proves that none is left out. With signed paths a, b
    // and c, a list of a, b ends at 2 entries and is refused; a, b, b stops at the second b.
    std::vector<bool> seen(metadata.files.size(), false);
    std::vector<std::string_view> fields;
    std::optional<std::string> version;
    std::optional<std::string> problem;
    std::size_t entries = 0;
    std::size_t number = 0;
    resource_list::for_each_line(list, [&](std::string_view line) {
        ++number;
        // The visitor cannot stop the walk, so later lines are passed over and the first reason is
        // kept.
        if (problem) return;
        auto at = [&](const std::string& what) { problem = "list line " + std::to_string(number) + " " + what; };
        resource_list::split_fields(line, fields);
        if (fields[0] == "version") {
            if (fields.size() < 2) return at("is a version line without a version");
            version = resource_list::without_line_ends(fields[1]);
            return;
        }
        const auto* file = metadata.find(fields[0]);
        if (!file) return at("lists a path the metadata does not sign");
        auto index = static_cast<std::size_t>(file - metadata.files.data());
        if (seen[index]) return at("lists a path a second time");
        seen[index] = true;
        ++entries;
        if (fields.size() < 3) return;  // the on-demand reader takes no size
        // Caught here, a size that does not parse becomes a reason like the others instead of
        // leaving the function as an exception.
        try {
            if (resource_list::parse_size(fields[2]) != file->size) at("gives a size other than the signed one");
        } catch (const engine::FormatError&) {
            at("gives a size that is not a number");
        }
    });
    if (problem) return problem;
    // A list with no version line is refused here too; with several, the last one counts.
    if (!version || *version != metadata.version) return "the list's version line is not the signed version";
    if (entries != metadata.files.size()) return "the metadata signs paths the list does not hold";
    return std::nullopt;
}

}  // namespace

std::vector<PublicKey> parse_keys(const std::vector<std::string>& hex_keys) {
    std::vector<PublicKey> keys;
    for (std::size_t i = 0; i < hex_keys.size(); ++i) {
        auto key = engine::parse_public_key_hex(hex_keys[i]);
        // One bad key rejects the whole set. The position counts from 1, so hex_keys[0] is
        // reported as key 1.
        if (!key)
            throw engine::FormatError("list-signing public key " + std::to_string(i + 1) +
                                      " is not 64 hexadecimal digits");
        keys.push_back(*key);
    }
    return keys;
}

std::string metadata_name(std::string_view list_name) {
    return std::string(list_name) + std::string(list_metadata::kFileSuffix);
}

const char* verdict_name(Verdict verdict) {
    switch (verdict) {
        case Verdict::Accepted:
            return "accepted";
        case Verdict::NoMetadata:
            return "no metadata";
        case Verdict::Malformed:
            return "malformed metadata";
        case Verdict::UnknownKey:
            return "unknown key";
        case Verdict::BadSignature:
            return "bad signature";
        case Verdict::OtherList:
            return "metadata of another list";
        case Verdict::Expired:
            return "expired";
        case Verdict::Rollback:
            return "rollback";
        case Verdict::ListChanged:
            return "list changed";
        case Verdict::EntriesDiffer:
            return "entries differ";
    }
    return "unknown";
}

Result check_metadata(const Context& context, std::optional<std::string_view> metadata_bytes) {
    if (!metadata_bytes) return refused(Verdict::NoMetadata, "the list comes without its signed metadata");
    auto reading = list_metadata::read(*metadata_bytes);
    if (!reading.ok()) return refused(Verdict::Malformed, "the metadata is malformed: " + reading.error);
    ListMetadata& metadata = *reading.metadata;

    // The key named in the file is only a claim, so it must equal a configured one before it
    // verifies anything. With no configured keys, well-formed metadata ends here as UnknownKey.
    if (std::find(context.keys.begin(), context.keys.end(), metadata.key) == context.keys.end())
        return refused(Verdict::UnknownKey, "the metadata is signed by a key this deployment does not hold");
    // The signature covers the bytes as received, not a text rebuilt from the parsed fields.
    auto message = list_metadata::signature_message(metadata_bytes->substr(0, metadata.signed_size));
    if (!verify_ed25519(metadata.key, message, metadata.signature))
        return refused(Verdict::BadSignature, "the metadata's signature does not verify");

    // Authenticated from here on: the reasons may name the signed fields.
    if (metadata.list_name != context.list_name)
        return refused(Verdict::OtherList, "the metadata is signed for " + metadata.list_name, std::move(metadata));
    // The expiry second itself is too late: with expires 1767084985, a now of 1767084984 passes
    // and 1767084985 is refused.
    if (context.now >= metadata.expires)
        return refused(
            Verdict::Expired,
            "the metadata of version " + metadata.version + " expired at " + std::to_string(metadata.expires),
            std::move(metadata));
    if (context.lowest_version) {
        // An unreadable limit refuses the list, since skipping the comparison would switch the
        // rollback check off.
        if (!is_version_text(*context.lowest_version))
            return refused(Verdict::Rollback, "the lowest allowed version is not a version text", std::move(metadata));
        if (compare_version_texts(metadata.version, *context.lowest_version) < 0)
            return refused(Verdict::Rollback,
                           "version " + metadata.version + " is lower than the accepted " +
                               resource_list::printable(*context.lowest_version),
                           std::move(metadata));
    }
    Result result;
    result.verdict = Verdict::Accepted;
    result.metadata = std::move(metadata);
    return result;
}

Result check_list(Result verified, std::string_view list_bytes) {
    // Only an accepted result is sure to hold the metadata dereferenced next.
    if (!verified.accepted()) return verified;
    const ListMetadata& metadata = *verified.metadata;
    // The size is compared first because it costs nothing, while the digest has to read the whole
    // list.
    if (static_cast<std::uint64_t>(metadata.list_size) != list_bytes.size())
        return refused(Verdict::ListChanged,
                       "the list has " + std::to_string(list_bytes.size()) + " bytes, not the signed " +
                           std::to_string(metadata.list_size),
                       std::move(*verified.metadata));
    if (engine::files::sha256_text(list_bytes) != metadata.list_sha256)
        return refused(Verdict::ListChanged, "the list's SHA-256 is not the signed one", std::move(*verified.metadata));
    // The bytes are the signed ones by now, so a difference found here lies between the list and
    // its metadata, not in the transfer.
    if (auto problem = entries_problem(metadata, list_bytes))
        return refused(Verdict::EntriesDiffer, *problem, std::move(*verified.metadata));
    return verified;
}

Result check_signed_list(const Context& context, std::optional<std::string_view> metadata_bytes,
                         std::string_view list_bytes) {
    return check_list(check_metadata(context, metadata_bytes), list_bytes);
}

// Compares values the caller has measured and opens no file. The metadata must come from an
// accepted Result, because its signature is not checked again here.
std::optional<std::string> file_problem(const list_metadata::ListMetadata& metadata, std::string_view path,
                                        std::int64_t size, const engine::files::Sha256Digest& sha256) {
    const auto* file = metadata.find(path);
    if (!file) return "the path is not in the signed metadata";
    if (file->size != size)
        return "the file has " + std::to_string(size) + " bytes, not the signed " + std::to_string(file->size);
    if (file->sha256 != sha256) return "the file's SHA-256 is not the signed one";
    return std::nullopt;
}

}  // namespace list_trust
