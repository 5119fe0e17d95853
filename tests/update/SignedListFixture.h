#pragma once
// Signed resource lists made in the test: Ed25519 keys from fixed seeds, a server list in the
// publisher's form ("version,V" then path,MD5,size) and its signed metadata.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/fs/Files.h"
#include "engine/fs/Sha256.h"
#include "game/update/ListMetadata.h"

namespace update_tests {

class TestSigningKey {
public:
    explicit TestSigningKey(std::uint8_t seed_byte) {
        std::array<std::uint8_t, 32> seed{};
        for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(seed_byte + 31 * i);
        m_key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
        std::size_t length = m_public.size();
        if (!m_key || EVP_PKEY_get_raw_public_key(m_key.get(), m_public.data(), &length) != 1)
            throw std::runtime_error("test key");
    }
    const list_metadata::PublicKey& public_key() const { return m_public; }
    std::string public_hex() const {
        return engine::files::to_hex_lower(std::vector<std::uint8_t>(m_public.begin(), m_public.end()));
    }
    list_metadata::Signature sign(const std::string& message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        list_metadata::Signature signature{};
        std::size_t length = signature.size();
        if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, m_key.get()) != 1 ||
            EVP_DigestSign(context.get(), signature.data(), &length,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
            throw std::runtime_error("test signing");
        return signature;
    }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> m_key{nullptr, &EVP_PKEY_free};
    list_metadata::PublicKey m_public{};
};

struct TestFile {
    std::string path;
    std::string content;
};

// The server's list of the files, in the publisher's form and order.
inline std::string server_list(const std::string& version, const std::vector<TestFile>& files) {
    std::string text = "version," + version + "\n";
    for (const auto& file : files)
        text += file.path + "," +
                engine::files::to_hex_lower(engine::files::md5_bytes(file.content.data(), file.content.size())) + "," +
                std::to_string(file.content.size()) + "\n";
    return text;
}

// The metadata of a list as the publisher fills it in (files sorted by path), unsigned.
inline list_metadata::ListMetadata metadata_of(const std::string& list_name, const std::string& version,
                                               std::vector<TestFile> files, const std::string& list,
                                               std::int64_t published, std::int64_t expires) {
    list_metadata::ListMetadata metadata;
    metadata.list_name = list_name;
    metadata.version = version;
    metadata.published = published;
    metadata.expires = expires;
    metadata.list_sha256 = engine::files::sha256_text(list);
    metadata.list_size = static_cast<std::int64_t>(list.size());
    std::sort(files.begin(), files.end(), [](const TestFile& a, const TestFile& b) { return a.path < b.path; });
    for (const auto& file : files)
        metadata.files.push_back(
            {file.path, engine::files::sha256_text(file.content), static_cast<std::int64_t>(file.content.size())});
    return metadata;
}

// The metadata file, signed by `key` (which the "key" line names).
inline std::string signed_file(list_metadata::ListMetadata metadata, const TestSigningKey& key) {
    metadata.key = key.public_key();
    const std::string part = list_metadata::signed_part(metadata);
    return list_metadata::with_signature(part, key.sign(list_metadata::signature_message(part)));
}

struct Publication {
    std::string list;
    std::string metadata;
};

inline Publication publish(const TestSigningKey& key, const std::string& version, const std::vector<TestFile>& files,
                           std::int64_t published, std::int64_t expires, const std::string& list_name = "Version.txt") {
    Publication out;
    out.list = server_list(version, files);
    out.metadata = signed_file(metadata_of(list_name, version, files, out.list, published, expires), key);
    return out;
}

}  // namespace update_tests
