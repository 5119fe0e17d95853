#include "engine/fs/CryptoWarmUp.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <array>
#include <cstdint>

#include "engine/async/ThreadTiming.h"

namespace engine {

namespace {

// Fetches and frees: the library keeps what it fetched in its cache, so the engine's own fetch
// later finds it there.
void warm_up() {
    become_background_thread();
    for (const char* digest : {"MD5", "SHA256", "SHA512"}) EVP_MD_free(EVP_MD_fetch(nullptr, digest, nullptr));
    EVP_CIPHER_free(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
    EVP_MAC_free(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    EVP_KDF_free(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    // A signature check's key and its algorithm; any 32 bytes make an Ed25519 public key.
    const std::array<std::uint8_t, 32> key{};
    if (EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size())) {
        if (EVP_MD_CTX* context = EVP_MD_CTX_new()) {
            EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, pkey);
            EVP_MD_CTX_free(context);
        }
        EVP_PKEY_free(pkey);
    }
}

}  // namespace

CryptoWarmUp::CryptoWarmUp() : m_thread(warm_up) {}

CryptoWarmUp::~CryptoWarmUp() {
    if (m_thread.joinable()) m_thread.join();
}

}  // namespace engine
