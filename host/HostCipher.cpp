/*
 * Seals texts with AES-256-GCM and signs requests with HMAC-SHA256. Enciphering builds nonce,
 * ciphertext and tag in one buffer and encodes it as base64; deciphering decodes, splits at the
 * same fixed sizes and returns the text only once the tag has matched. A HostCipher holds just its
 * key and each call makes its own OpenSSL context, so calls share no changing state.
 */
#include "host/HostCipher.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/core/Errors.h"
#include "engine/fs/Files.h"

namespace host {

namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// A character's position is its 6-bit value; base64_decode spells out the same order as ranges, so
// the two change together.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(const std::string& bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // Where char is signed, a byte above 0x7F would be sign-extended without the cast and
        // overwrite its neighbours' bits.
        std::uint32_t n =
            (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    // One byte left gives two characters and two pads, two bytes give three and one: the single
    // byte 0x01 becomes "AQ==".
    if (std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t n = std::uint8_t(bytes[i]) << 16;
        if (rest == 2) n |= std::uint8_t(bytes[i + 1]) << 8;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Strict decoding; padding is optional, anything outside the alphabet fails.
bool base64_decode(std::string_view text, std::string& out) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    // A lone last character carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return false;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z') value = c - 'A';
        else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
        else if (c >= '0' && c <= '9') value = c - '0' + 52;
        else if (c == '+') value = 62;
        else if (c == '/') value = 63;
        else return false;
        buffer = (buffer << 6) | std::uint32_t(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += char((buffer >> bits) & 0xFF);
        }
    }
    return true;
}

// Frees the context on every way out, throws included. ctx is null when the allocation failed,
// which callers test before use.
struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

[[noreturn]] void cannot_decipher(const char* why) {
    throw engine::FormatError(std::string("cannot decipher: ") + why);
}

}  // namespace

HostCipher::HostCipher(const HostProfile& profile) {
    if (profile.cipher_key.empty()) throw engine::FormatError("host profile has no cipher_key");
    *this = from_hex_key(profile.cipher_key);
}

HostCipher HostCipher::from_hex_key(std::string_view hex_key) {
    if (hex_key.size() != 64) throw engine::FormatError("a host cipher key is 64 hexadecimal digits");
    HostCipher cipher;
    for (std::size_t i = 0; i < hex_key.size(); i += 2) {
        auto digit = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            throw engine::FormatError("a host cipher key is 64 hexadecimal digits");
        };
        // Two digits make one byte: "4f" gives 4 * 16 + 15 = 79.
        cipher.m_key += char(digit(hex_key[i]) * 16 + digit(hex_key[i + 1]));
    }
    return cipher;
}

std::string HostCipher::encipher(std::string_view plain) const {
    // GCM adds no padding, so 5 bytes of text give 12 + 5 + 16 = 33 bytes, or 44 characters of
    // base64.
    std::string sealed(kNonceSize + plain.size() + kTagSize, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(sealed.data());
    // GCM's protection fails if a nonce repeats under one key, so each call draws a new one; equal
    // texts therefore encipher differently.
    if (RAND_bytes(bytes, kNonceSize) != 1) throw std::runtime_error("no random bytes for a nonce");
    CipherContext c;
    int length = 0;
    // The order matters: cipher, nonce length, then key and nonce, then data, and the tag only
    // after the final step. That step overwrites length, so the tag's place is counted from
    // plain.size().
    if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(m_key.data()), bytes) != 1 ||
        EVP_EncryptUpdate(c.ctx, bytes + kNonceSize, &length, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(c.ctx, bytes + kNonceSize + length, &length) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, bytes + kNonceSize + plain.size()) != 1)
        throw std::runtime_error("AES-GCM encryption failed");
    return base64_encode(sealed);
}

std::string HostCipher::decipher(std::string_view text) const {
    std::string sealed;
    if (!base64_decode(text, sealed)) cannot_decipher("not base64");
    // Exactly 28 bytes is an enciphered empty text; fewer would make the subtraction for body wrap
    // around.
    if (sealed.size() < kNonceSize + kTagSize) cannot_decipher("too short");
    const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
    std::size_t body = sealed.size() - kNonceSize - kTagSize;
    std::string plain(body, '\0');
    std::string tag = sealed.substr(kNonceSize + body);
    CipherContext c;
    int length = 0;
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(m_key.data()), bytes) != 1 ||
        EVP_DecryptUpdate(c.ctx, out, &length, bytes + kNonceSize, static_cast<int>(body)) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1)
        cannot_decipher("authentication failed");
    int final_length = 0;
    // The tag is compared here: a wrong key or an altered byte goes unnoticed until this call, so
    // plain must not be used earlier.
    if (EVP_DecryptFinal_ex(c.ctx, out + length, &final_length) != 1) cannot_decipher("authentication failed");
    return plain;
}

std::string ngister(const HostProfile& profile, std::string_view route, std::string_view time, std::string_view nonce) {
    if (profile.ngister_secret.empty()) throw engine::FormatError("host profile has no ngister_secret");
    std::string message;
    // The line breaks keep the field boundaries in the signed text: route "a" with time "12" signs
    // differently from "a1" with "2".
    message.append(route).append("\n").append(time).append("\n").append(nonce);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!HMAC(EVP_sha256(), profile.ngister_secret.data(), static_cast<int>(profile.ngister_secret.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &size))
        throw std::runtime_error("HMAC-SHA256 failed");
    return engine::files::to_hex_lower({digest, size});
}

}  // namespace host
