#pragma once
// The host's own cryptography, also for the development server: AES-256-GCM with the profile's
// key for "getAesEncrypData"/"getAesDncrypData", and the "getNgister" signature. An enciphered
// text is base64 of nonce (12 bytes) | ciphertext | tag (16 bytes): it holds no double quote, so
// it can sit in a JSON string and survive the version check's quote removal.
#include <string>
#include <string_view>

#include "host/HostProfile.h"

namespace host {

class HostCipher {
public:
    // Throws engine::FormatError when the profile has no cipher key.
    explicit HostCipher(const HostProfile& profile);
    static HostCipher from_hex_key(std::string_view hex_key);

    std::string encipher(std::string_view plain) const;
    // Throws engine::FormatError ("cannot decipher: ...") for a text that is not ours.
    std::string decipher(std::string_view text) const;

private:
    HostCipher() = default;
    std::string m_key;  // 32 raw bytes
};

// HMAC-SHA256 over route "\n" time "\n" nonce with the profile's secret, as 64 lower-case hex
// digits. Throws engine::FormatError when the profile has no secret.
std::string ngister(const HostProfile& profile, std::string_view route, std::string_view time, std::string_view nonce);

}  // namespace host
