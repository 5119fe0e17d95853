/*
 * Computes SHA-256 digests of memory, of files and of data that arrives in pieces. The one-shot
 * functions run on Sha256Stream, which is ready for update once constructed and needs a reset
 * after finish before it takes new data. OpenSSL failures and read errors throw IoError.
 */
#include "engine/fs/Sha256.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/core/Errors.h"
#include "engine/fs/Files.h"

namespace engine::files {

namespace {

constexpr std::size_t kBlock = 512 * 1024;

EVP_MD_CTX* context_of(void* context) { return static_cast<EVP_MD_CTX*>(context); }

const EVP_MD* sha256_algorithm() {
    // Fetched once: an implicit fetch on every digest costs a provider lookup.
    static EVP_MD* algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!algorithm) throw IoError("SHA-256 is not available from OpenSSL");
    return algorithm;
}

struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

Sha256Stream::Sha256Stream() : m_context(EVP_MD_CTX_new()) {
    if (!m_context) throw IoError("SHA-256 digest: no context");
    reset();
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(context_of(m_context)); }

void Sha256Stream::reset() {
    if (EVP_DigestInit_ex(context_of(m_context), sha256_algorithm(), nullptr) != 1)
        throw IoError("SHA-256 digest failed");
}

void Sha256Stream::update(const void* data, std::size_t size) {
    // An empty input may come with a null pointer; returning here keeps it from OpenSSL and leaves
    // the digest unchanged.
    if (size == 0) return;
    if (EVP_DigestUpdate(context_of(m_context), data, size) != 1) throw IoError("SHA-256 digest failed");
}

Sha256Digest Sha256Stream::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    // The length check ensures that the whole digest was filled, with no zero bytes left over from
    // its initialisation.
    if (EVP_DigestFinal_ex(context_of(m_context), digest.data(), &length) != 1 || length != digest.size())
        throw IoError("SHA-256 digest failed");
    return digest;
}

Sha256Digest sha256_bytes(const void* data, std::size_t size) {
    Sha256Stream stream;
    stream.update(data, size);
    return stream.finish();
}

Sha256Digest sha256_file(const std::string& path) {
    std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
    if (!file) throw IoError("cannot read " + path + ": " + std::strerror(errno));
    Sha256Stream stream;
    std::vector<unsigned char> buffer(kBlock);
    for (;;) {
        std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
        stream.update(buffer.data(), got);
        // A short count means the end or an error, and only ferror tells which. A 600000-byte file
        // gives 524288 bytes, then 75712 and stops; one of exactly 524288 needs a second read that
        // returns 0.
        if (got < buffer.size()) {
            if (std::ferror(file.get())) throw IoError("cannot read " + path + ": " + std::strerror(errno));
            break;
        }
    }
    return stream.finish();
}

std::string sha256_hex(const Sha256Digest& digest) { return to_hex_lower(digest); }

}  // namespace engine::files
