// The signed list metadata reader and the list verification under a fixed trusted key. The
// first byte picks the form:
//   0: the rest is a metadata file as it is; what the reader accepts must be the writer's own
//      text (the format has one spelling), and is never accepted unsigned;
//   1: the rest is a metadata file after the preamble of a well-formed one, its "key" line
//      made the trusted key's and signed with it, so the checks after the signature see the
//      input's fields;
//   2: the rest is a server list (0x1e, then a list of paths and contents is read from it):
//      metadata written for it and signed must verify against exactly that list, and any
//      change of one byte of either must be refused.
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/fs/Files.h"
#include "engine/fs/Sha256.h"
#include "fuzz/FuzzSupport.h"
#include "game/update/ListMetadata.h"
#include "game/update/ListTrust.h"

namespace {

constexpr std::int64_t kNow = 1766480185;

struct Signer {
    EVP_PKEY* key = nullptr;
    list_metadata::PublicKey public_key{};

    Signer() {
        std::array<std::uint8_t, 32> seed{};
        for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0x3c ^ (i * 11));
        key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
        std::size_t length = public_key.size();
        if (!key || EVP_PKEY_get_raw_public_key(key, public_key.data(), &length) != 1) fuzz::broken("no signing key");
    }

    std::string signed_file(const std::string& part) const {
        const std::string message = list_metadata::signature_message(part);
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        list_metadata::Signature signature{};
        std::size_t length = signature.size();
        if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key) != 1 ||
            EVP_DigestSign(context.get(), signature.data(), &length,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
            fuzz::broken("signing failed");
        return list_metadata::with_signature(part, signature);
    }
};

const Signer& signer() {
    static const Signer instance;
    return instance;
}

list_trust::Result check(const std::string& metadata, const std::string& list) {
    const std::vector<list_metadata::PublicKey> keys{signer().public_key};
    list_trust::Context context{keys, "Version.txt", kNow, std::string("1.0.0")};
    auto result = list_trust::check_signed_list(context, metadata, list);
    if (!result.accepted() && result.reason.empty()) fuzz::broken("a refusal gives no reason");
    if (result.accepted() && !result.metadata) fuzz::broken("an accepted list has no metadata");
    return result;
}

std::string hex_of(const list_metadata::PublicKey& key) { return engine::files::to_hex_lower(key); }

void check_reading(const std::string& bytes) {
    auto reading = list_metadata::read(bytes);
    if (!reading.ok()) {
        if (reading.error.empty()) fuzz::broken("a refused file gives no reason");
        return;
    }
    const auto& metadata = *reading.metadata;
    if (metadata.files.size() > list_metadata::kMaxFiles) fuzz::broken("more files than the limit");
    for (std::size_t i = 1; i < metadata.files.size(); ++i)
        if (!(metadata.files[i - 1].path < metadata.files[i].path)) fuzz::broken("files out of order");
    for (const auto& file : metadata.files)
        if (metadata.find(file.path) != &file) fuzz::broken("a listed path is not found");
    if (list_metadata::signed_part(metadata) != bytes.substr(0, metadata.signed_size))
        fuzz::broken("an accepted file is not the writer's text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    switch (in.byte() % 3) {
        case 0: {
            const std::string bytes = in.rest();
            check_reading(bytes);
            if (check(bytes, "").accepted()) fuzz::broken("an unsigned file is accepted");
            break;
        }
        case 1: {
            std::string part = "tv-list-metadata 1\nlist Version.txt\n" + in.rest();
            if (auto at = part.find("\nkey "); at != std::string::npos && part.size() >= at + 5 + 64)
                part.replace(at + 5, 64, hex_of(signer().public_key));
            const std::string file = signer().signed_file(part);
            check_reading(file);
            check(file, "version,1.0.3.2\n");
            break;
        }
        default: {
            const std::string list = in.until(fuzz::kPartSeparator);
            list_metadata::ListMetadata metadata;
            metadata.list_name = "Version.txt";
            metadata.version = "1.0.3.2";
            metadata.published = kNow - 10;
            metadata.expires = kNow + 10;
            metadata.list_sha256 = engine::files::sha256_text(list);
            metadata.list_size = static_cast<std::int64_t>(list.size());
            metadata.key = signer().public_key;
            while (!in.empty()) {
                std::string path = in.until('\n');
                std::string content = in.until('\n');
                if (!metadata.files.empty() && !(metadata.files.back().path < path)) continue;
                metadata.files.push_back(
                    {path, engine::files::sha256_text(content), static_cast<std::int64_t>(content.size())});
            }
            std::string part;
            try {
                part = list_metadata::signed_part(metadata);
            } catch (const std::exception&) {
                break;  // a path the format cannot carry
            }
            const std::string file = signer().signed_file(part);
            auto result = check(file, list);
            if (result.verdict != list_trust::Verdict::Accepted && result.verdict != list_trust::Verdict::EntriesDiffer)
                fuzz::broken("a list signed for itself is refused for its bytes");
            std::string changed_list = list + " ";
            if (check(file, changed_list).verdict != list_trust::Verdict::ListChanged)
                fuzz::broken("a changed list passes");
            std::string changed_file = file;
            std::size_t at = (list.size() * 7 + 13) % changed_file.size();
            changed_file[at] = static_cast<char>(changed_file[at] ^ 0x20);
            if (check(changed_file, list).accepted()) fuzz::broken("a changed metadata file passes");
            break;
        }
    }
    return 0;
}
