#pragma once
// MD5 digests (16 bytes) of a file or a text, in three text forms: lower-case hex for files
// (the form the resource lists use), Base64 for the request signature, upper-case hex.
// Texts are hashed as their UTF-8 bytes. An absent text is a null pointer and raises
// engine::NullReferenceError.
#include <string>
#include <string_view>

class MD5Helper {
public:
    // 32 lower-case hex digits of the whole file, read as a stream; engine::IoError when the file
    // is missing or unreadable.
    static std::string FileMD5(const std::string& filePath);
    // Standard Base64 of the digest: 24 characters ending in "==".
    static std::string GetMd5Hash(std::string_view input);
    static std::string GetMd5Hash(const std::string* input);
    // 32 upper-case hex digits.
    static std::string GetStrMd5(std::string_view ConvertString);
    static std::string GetStrMd5(const std::string* ConvertString);
};
