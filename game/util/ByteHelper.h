#pragma once
// Byte arrays as text (hex pairs, UTF-8) and numbers stored into byte arrays least significant
// byte first. An absent array is a null pointer: the pointer overloads raise
// engine::NullReferenceError for it (ToHex with a count of 0 or less returns "" first).
// Decoding is lenient: each invalid UTF-8 sequence becomes U+FFFD.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class ByteHelper {
public:
    using Bytes = std::vector<std::uint8_t>;

    // Upper-case hex pairs without separator.
    static std::string ToHex(std::uint8_t b);
    static std::string ToHex(const Bytes& bytes);
    static std::string ToHex(const Bytes* bytes);
    // Each byte in a numeric format: "x" / "X" hexadecimal in lower / upper case, "d" decimal,
    // each optionally with the least number of digits ("x2": lower-case pairs, "d3": 000 to
    // 255); any other format is engine::FormatError.
    static std::string ToHex(const Bytes& bytes, std::string_view format);
    static std::string ToHex(const Bytes* bytes, std::string_view format);
    // Bytes offset .. offset + count - 1; engine::IndexOutOfRangeError for a position outside.
    static std::string ToHex(const Bytes& bytes, std::int32_t offset, std::int32_t count);
    static std::string ToHex(const Bytes* bytes, std::int32_t offset, std::int32_t count);

    // Decoded in the default encoding (UTF-8). A range outside the array is
    // engine::ArgumentOutOfRangeError.
    static std::string ToStr(const Bytes& bytes);
    static std::string ToStr(const Bytes* bytes);
    static std::string ToStr(const Bytes& bytes, std::int32_t index, std::int32_t count);
    static std::string ToStr(const Bytes* bytes, std::int32_t index, std::int32_t count);
    static std::string Utf8ToStr(const Bytes& bytes);
    static std::string Utf8ToStr(const Bytes* bytes);
    static std::string Utf8ToStr(const Bytes& bytes, std::int32_t index, std::int32_t count);
    static std::string Utf8ToStr(const Bytes* bytes, std::int32_t index, std::int32_t count);

    // Stores num from position offset on, least significant byte first (two's complement).
    // Each position is checked just before it is written: the bytes that fit are stored, then
    // engine::IndexOutOfRangeError.
    static void WriteTo(Bytes& bytes, std::int32_t offset, std::uint32_t num);
    static void WriteTo(Bytes& bytes, std::int32_t offset, std::int32_t num);
    static void WriteTo(Bytes& bytes, std::int32_t offset, std::uint8_t num);
    static void WriteTo(Bytes& bytes, std::int32_t offset, std::int16_t num);
    static void WriteTo(Bytes& bytes, std::int32_t offset, std::uint16_t num);
    static void WriteTo(Bytes* bytes, std::int32_t offset, std::uint32_t num);
    static void WriteTo(Bytes* bytes, std::int32_t offset, std::int32_t num);
    static void WriteTo(Bytes* bytes, std::int32_t offset, std::uint8_t num);
    static void WriteTo(Bytes* bytes, std::int32_t offset, std::int16_t num);
    static void WriteTo(Bytes* bytes, std::int32_t offset, std::uint16_t num);
};
