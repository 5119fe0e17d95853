/*
 * Makes, stores and uses Ed25519 private keys that carry their purpose as a text line ahead of the
 * PEM. Signing goes through sign_message, which compares that line with the purpose the caller
 * asks for before the key is parsed; sign_module fixes the purpose to modules and hands the signer
 * to the envelope builder as a callback. OpenSSL objects are held in unique_ptrs, so a throw at
 * any step releases them. Failures in this code are reported as SigningError.
 */
#include "tools/sign/ModuleSigner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "engine/fs/Files.h"

namespace tools {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

constexpr std::string_view kPurposePrefix = "purpose: ";

// The PEM reader skips text before the BEGIN line, so the purpose line needs no stripping. The BIO
// reads the string's own memory without copying it, which is fine here because the string outlives
// the BIO.
Pkey load_private_key(const std::string& private_pem) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size())));
    if (!bio) throw SigningError("out of memory reading the private key");
    Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) throw SigningError("the private key is not a PEM private key");
    if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) throw SigningError("the private key is not an Ed25519 key");
    return key;
}

std::string public_hex(EVP_PKEY* key) {
    unsigned char raw[engine::kPublicKeySize];
    // Goes in as the buffer's capacity and comes back as the length written, hence the second
    // check.
    std::size_t size = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key, raw, &size) != 1 || size != sizeof raw)
        throw SigningError("cannot read the public key");
    return engine::files::to_hex_lower(std::vector<std::uint8_t>(raw, raw + size));
}

}  // namespace

const char* key_purpose_name(KeyPurpose purpose) { return purpose == KeyPurpose::Lists ? "lists" : "modules"; }

// For "purpose: lists\n..." the newline is at 14 and the prefix is 9 long, so 5 characters,
// "lists", are compared. The match is exact: a trailing space or carriage return makes the purpose
// unknown and throws. With no newline the count is huge and substr cuts it to the rest of the
// text.
KeyPurpose key_purpose_of(const std::string& private_pem) {
    if (private_pem.rfind(kPurposePrefix, 0) != 0) return KeyPurpose::Modules;
    auto end = private_pem.find('\n');
    std::string_view purpose = std::string_view(private_pem).substr(kPurposePrefix.size(), end - kPurposePrefix.size());
    if (purpose == "modules") return KeyPurpose::Modules;
    if (purpose == "lists") return KeyPurpose::Lists;
    throw SigningError("the private key states an unknown purpose");
}

std::vector<std::uint8_t> sign_message(const std::string& private_pem, KeyPurpose purpose,
                                       std::span<const std::uint8_t> message) {
    if (key_purpose_of(private_pem) != purpose)
        throw SigningError(std::string("the private key signs ") + key_purpose_name(key_purpose_of(private_pem)) +
                           ", not " + key_purpose_name(purpose));
    Pkey key = load_private_key(private_pem);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
    std::vector<std::uint8_t> signature(engine::kSignatureSize);
    std::size_t size = signature.size();
    // Ed25519 hashes internally, so the digest argument must be null and the message has to go
    // through the one-shot EVP_DigestSign; there is no update step.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &size, message.data(), message.size()) != 1 ||
        size != signature.size())
        throw SigningError("signing failed");
    return signature;
}

SigningKeyPair generate_signing_key(KeyPurpose purpose) {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> context(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &raw) != 1)
        throw SigningError("cannot generate an Ed25519 key");
    // Takes ownership straight away, so the key is freed if a later step throws.
    Pkey key(raw);
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    // The null cipher writes the PEM unencrypted; the file mode set by write_private_key_file is
    // what limits who can read it.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw SigningError("cannot write the private key");
    char* data = nullptr;
    // The data belongs to the BIO and has no terminating zero, so it is copied by length while the
    // BIO is alive.
    long length = BIO_get_mem_data(bio.get(), &data);
    SigningKeyPair pair;
    pair.private_pem = std::string(kPurposePrefix) + key_purpose_name(purpose) + "\n";
    pair.private_pem.append(data, static_cast<std::size_t>(length));
    pair.public_hex = public_hex(key.get());
    return pair;
}

std::string public_key_hex_of(const std::string& private_pem) {
    return public_hex(load_private_key(private_pem).get());
}

std::vector<std::uint8_t> sign_module(const std::string& private_pem, const engine::EnvelopeHeader& header,
                                      std::span<const std::uint8_t> payload) {
    load_private_key(private_pem);  // a key that is not one fails before the envelope is built
    // The copy into the fixed array relies on sign_message throwing unless it has exactly
    // kSignatureSize bytes. A list key is refused here, when the callback runs.
    auto sign = [&private_pem](std::span<const std::uint8_t> message) {
        auto signature = sign_message(private_pem, KeyPurpose::Modules, message);
        std::array<std::uint8_t, engine::kSignatureSize> out{};
        std::copy(signature.begin(), signature.end(), out.begin());
        return out;
    };
    try {
        return engine::make_envelope(header, payload, sign);
    } catch (const SigningError&) {
        // Rethrown as it is; other exceptions from building the envelope become SigningError
        // below, so callers handle one type.
        throw;
    } catch (const std::exception& error) {
        throw SigningError(error.what());
    }
}

// Writes a temporary file beside the target and renames it over the target, so a reader sees the
// old key or the new one whole. Being in the same directory keeps the rename within one file
// system.
void write_private_key_file(const std::string& path, const std::string& private_pem) {
    // Created 0600 from the start, so the key is never readable by others, not even briefly.
    std::string temporary = path + ".tmp-" + std::to_string(::getpid());
    // O_EXCL refuses a name that already exists instead of writing into a file with another mode
    // or owner.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw SigningError("cannot create " + temporary + ": " + std::strerror(errno));
    auto fail = [&](const std::string& what) {
        // Saved first, because close and unlink may overwrite errno.
        int error = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        return SigningError(what + " " + path + ": " + std::strerror(error));
    };
    // The umask can take bits away from the mode given to open; this sets exactly 0600.
    if (::fchmod(fd, 0600) != 0) throw fail("cannot set the mode of");
    std::size_t written = 0;
    while (written < private_pem.size()) {
        ssize_t count = ::write(fd, private_pem.data() + written, private_pem.size() - written);
        if (count < 0) {
            if (errno == EINTR) continue;
            throw fail("cannot write");
        }
        // A write may take only part of the data, so the next one starts after the bytes already
        // taken.
        written += static_cast<std::size_t>(count);
    }
    // The bytes must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (::fsync(fd) != 0) throw fail("cannot sync");
    ::close(fd);
    // The descriptor is closed by now, so this failure cleans up by itself instead of calling
    // fail.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        throw SigningError("cannot write " + path + ": " + std::strerror(error));
    }
}

std::string read_private_key_file(const std::string& path) {
    try {
        return engine::files::read_text(path);
    } catch (const std::exception& error) {
        throw SigningError(error.what());
    }
}

}  // namespace tools
