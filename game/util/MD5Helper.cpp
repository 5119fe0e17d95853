/*
 * Hashes files and texts with MD5 through the engine's file helpers and writes the digest as text.
 * The pointer overloads check for an absent text and forward to the string_view ones. The output
 * forms are not interchangeable: FileMD5 and GetStrMd5 differ in letter case, so their results do
 * not match as plain strings.
 */
#include "game/util/MD5Helper.h"

#include <openssl/evp.h>

#include <vector>

#include "engine/core/Errors.h"
#include "engine/fs/Files.h"
#include "game/util/ByteHelper.h"

namespace {

std::vector<std::uint8_t> digest_of(std::string_view text) {
    return engine::files::md5_bytes(text.data(), text.size());
}

const std::string& required(const std::string* text, const char* what) {
    if (!text) throw engine::NullReferenceError(std::string(what) + ": the text is absent");
    return *text;
}

}  // namespace

std::string MD5Helper::FileMD5(const std::string& filePath) { return engine::files::md5_file_hex(filePath); }

std::string MD5Helper::GetMd5Hash(std::string_view input) {
    std::vector<std::uint8_t> digest = digest_of(input);
    // Base64 of n bytes takes 4 * ceil(n / 3) characters plus the terminating zero.
    std::string text(4 * ((digest.size() + 2) / 3) + 1, '\0');
    // Returns the length without the terminating zero it also writes: 16 digest bytes need a
    // buffer of 25 and give 24.
    int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), digest.data(), static_cast<int>(digest.size()));
    // Drops the terminating zero, which would otherwise count as part of the string.
    text.resize(static_cast<std::size_t>(written));
    return text;
}

std::string MD5Helper::GetMd5Hash(const std::string* input) { return GetMd5Hash(required(input, "GetMd5Hash")); }

// ToHex without a format gives the upper-case pairs.
std::string MD5Helper::GetStrMd5(std::string_view ConvertString) { return ByteHelper::ToHex(digest_of(ConvertString)); }

std::string MD5Helper::GetStrMd5(const std::string* ConvertString) {
    return GetStrMd5(required(ConvertString, "GetStrMd5"));
}
