/*
 * Converts bytes to hex, decimal or UTF-8 text and stores integers into byte arrays. The public
 * overloads are thin: reference forms pass an address on, so both forms meet in one helper per
 * job, and an absent array is caught there by required. Whole-array hex goes through a parsed byte
 * format, while the single-byte and ranged forms append fixed upper-case pairs. Decoding rebuilds
 * its output from checked code points instead of copying the input, so the resulting text is valid
 * UTF-8 whatever the bytes were. No state is kept between calls.
 */
#include "game/util/ByteHelper.h"

#include <algorithm>
#include <optional>
#include <type_traits>

#include "engine/core/Errors.h"

using Bytes = ByteHelper::Bytes;

namespace {

constexpr char kUpper[] = "0123456789ABCDEF";
constexpr char kLower[] = "0123456789abcdef";

const Bytes& required(const Bytes* bytes, const char* what) {
    if (!bytes) throw engine::NullReferenceError(std::string(what) + ": the byte array is absent");
    return *bytes;
}

Bytes& required(Bytes* bytes, const char* what) {
    if (!bytes) throw engine::NullReferenceError(std::string(what) + ": the byte array is absent");
    return *bytes;
}

// The high four bits come first: 0x3C gives "3C".
void append_pair(std::string& text, std::uint8_t byte, const char* digits) {
    text += digits[byte >> 4];
    text += digits[byte & 0x0f];
}

// Writes the shortest UTF-8 form. U+20AC falls in the three-byte branch: 0xE0 | 2, 0x80 | 2, 0x80
// | 0x2C, that is E2 82 AC. Surrogates and values above U+10FFFF are not tested here; decode_utf8
// keeps them out through its second-byte ranges.
void append_code_point(std::string& text, std::uint32_t code) {
    if (code < 0x80) {
        text += static_cast<char>(code);
    } else if (code < 0x800) {
        text += static_cast<char>(0xC0 | (code >> 6));
        text += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        text += static_cast<char>(0xE0 | (code >> 12));
        text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | (code >> 18));
        text += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// UTF-8 to UTF-8 with every maximal invalid subsequence replaced by one U+FFFD, the way a
// lenient decoder reads it.
std::string decode_utf8(const std::uint8_t* data, std::size_t size) {
    std::string text;
    // Only a first guess: a single invalid byte grows to the three bytes of U+FFFD, so the text
    // can end up longer than size.
    text.reserve(size);
    std::size_t i = 0;
    while (i < size) {
        const std::uint8_t lead = data[i];
        if (lead < 0x80) {
            text += static_cast<char>(lead);
            ++i;
            continue;
        }
        std::size_t needed = 0;
        std::uint32_t code = 0;
        // Narrowed below for four leads, so that overlong forms, surrogates and too high code
        // points already fail at their second byte, before the code point is complete.
        std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
        // C0 and C1 are left out because they could only start overlong forms of ASCII; they reach
        // the last branch together with stray continuation bytes and F5 to FF.
        if (lead >= 0xC2 && lead <= 0xDF) {
            needed = 1;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            needed = 2;
            code = lead & 0x0F;
            // E0 followed by 80 to 9F would spell a code point below U+0800, which has a shorter
            // form.
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            needed = 3;
            code = lead & 0x07;
            // F0 followed by 80 to 8F would spell a code point below U+10000.
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
        } else {
            append_code_point(text, 0xFFFD);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool valid = true;
        // k counts continuation bytes, j walks the input. On a failure j stays on the offending
        // byte, or at size when the input ends early.
        for (std::size_t k = 0; k < needed; ++k, ++j) {
            const std::uint8_t lo = k == 0 ? low : 0x80;
            const std::uint8_t hi = k == 0 ? high : 0xBF;
            if (j >= size || data[j] < lo || data[j] > hi) {
                valid = false;
                break;
            }
            // Each continuation byte adds six bits: for E2 82 AC code goes 0x2, 0x82, 0x20AC.
            code = (code << 6) | (data[j] & 0x3F);
        }
        if (!valid) {
            // The lead and the continuation bytes read so far make one replacement; decoding
            // goes on at the byte that broke the sequence.
            append_code_point(text, 0xFFFD);
            // The offending byte is not swallowed: E2 82 41 gives one U+FFFD and then "A". As j is
            // at least i + 1, the loop still moves forward.
            i = j;
            continue;
        }
        append_code_point(text, code);
        i = j;
    }
    return text;
}

// The array's presence is checked before the range, so an absent array raises NullReferenceError
// even with a negative index. An index equal to the size is accepted with a count of 0 and gives
// "".
std::string decode_range(const Bytes* bytes, std::int32_t index, std::int32_t count, const char* what) {
    const Bytes& array = required(bytes, what);
    if (index < 0 || count < 0)
        throw engine::ArgumentOutOfRangeError(std::string(what) + ": index and count must not be negative");
    // Subtracting in 64 bits avoids index + count, which could overflow 32 bits.
    if (static_cast<std::int64_t>(array.size()) - index < count)
        throw engine::ArgumentOutOfRangeError(std::string(what) + ": index and count lie outside the array");
    return decode_utf8(array.data() + index, static_cast<std::size_t>(count));
}

// The width of T decides how many bytes are stored, so the caller's choice of overload matters: 1
// as a uint8_t fills one position, as an int32_t four.
template <class T>
void write_le(Bytes* bytes, std::int32_t offset, T num) {
    Bytes& array = required(bytes, "WriteTo");
    using Unsigned = std::make_unsigned_t<T>;
    // Unsigned, so the shifts below work on the plain bit pattern: an int16_t of -2 becomes 0xFFFE
    // and is stored as FE FF.
    const auto value = static_cast<Unsigned>(num);
    for (std::size_t k = 0; k < sizeof(T); ++k) {
        // Widened first, so an offset near the 32-bit maximum does not wrap to a negative
        // position.
        const std::int64_t position = static_cast<std::int64_t>(offset) + static_cast<std::int64_t>(k);
        if (position < 0 || position >= static_cast<std::int64_t>(array.size()))
            throw engine::IndexOutOfRangeError("WriteTo: position " + std::to_string(position) +
                                               " is outside the array of " + std::to_string(array.size()) + " bytes");
        array[static_cast<std::size_t>(position)] = static_cast<std::uint8_t>(value >> (8 * k));
    }
}

}  // namespace

std::string ByteHelper::ToHex(std::uint8_t b) {
    std::string text;
    append_pair(text, b, kUpper);
    return text;
}

std::string ByteHelper::ToHex(const Bytes& bytes) { return ToHex(&bytes, "X2"); }
std::string ByteHelper::ToHex(const Bytes* bytes) { return ToHex(bytes, "X2"); }

std::string ByteHelper::ToHex(const Bytes& bytes, std::string_view format) { return ToHex(&bytes, format); }

namespace {

// A numeric format for one byte: "x" or "X" (hexadecimal in that case) or "d" (decimal),
// optionally followed by the least number of digits, 0 to 99.
struct ByteFormat {
    const char* digits;
    unsigned base;
    std::size_t width;
};

// Returns nullopt for an unsupported format and leaves the error to the caller. The length limit
// of 3 is what keeps the width at two digits; an upper-case "D" is not accepted.
std::optional<ByteFormat> byte_format(std::string_view format) {
    if (format.empty() || format.size() > 3) return std::nullopt;
    ByteFormat parsed{};
    switch (format[0]) {
        case 'x':
            parsed = {kLower, 16, 1};
            break;
        case 'X':
            parsed = {kUpper, 16, 1};
            break;
        case 'd':
            // Base 10 reaches only the first ten digits, so either table would do.
            parsed = {kUpper, 10, 1};
            break;
        default:
            return std::nullopt;
    }
    if (format.size() == 1) return parsed;
    std::size_t width = 0;
    for (char c : format.substr(1)) {
        if (c < '0' || c > '9') return std::nullopt;
        width = width * 10 + static_cast<std::size_t>(c - '0');
    }
    // "x0" and "x00" count as a width of 1, the same as "x".
    parsed.width = std::max<std::size_t>(width, 1);
    return parsed;
}

// Collects digits from the lowest up, then appends them backwards. For 7 in "d3" count is 1, two
// zeros are added and the result is "007". The width is a minimum: 255 in "d1" is still "255".
void append_byte(std::string& text, std::uint8_t byte, const ByteFormat& format) {
    // A byte needs at most three digits (255 in decimal); the padding goes straight into text and
    // never through this buffer.
    char reversed[8];
    std::size_t count = 0;
    unsigned value = byte;
    // Runs at least once, so the byte 0 yields "0" instead of nothing.
    do {
        reversed[count++] = format.digits[value % format.base];
        value /= format.base;
    } while (value != 0);
    if (format.width > count) text.append(format.width - count, '0');
    while (count > 0) text += reversed[--count];
}

}  // namespace

std::string ByteHelper::ToHex(const Bytes* bytes, std::string_view format) {
    const Bytes& array = required(bytes, "ToHex");
    // Comes before the format is read, so an empty array gives "" even with an unsupported format.
    if (array.empty()) return {};
    auto parsed = byte_format(format);
    if (!parsed) throw engine::FormatError("ToHex: unsupported byte format '" + std::string(format) + "'");
    std::string text;
    text.reserve(array.size() * std::max<std::size_t>(parsed->width, 2));
    for (std::uint8_t byte : array) append_byte(text, byte, *parsed);
    return text;
}

std::string ByteHelper::ToHex(const Bytes& bytes, std::int32_t offset, std::int32_t count) {
    return ToHex(&bytes, offset, count);
}

std::string ByteHelper::ToHex(const Bytes* bytes, std::int32_t offset, std::int32_t count) {
    // Must stay ahead of required: a count of 0 or less gives "" even for an absent array.
    if (count <= 0) return {};
    const Bytes& array = required(bytes, "ToHex");
    const std::int64_t end = static_cast<std::int64_t>(offset) + count;
    std::string text;
    text.reserve(static_cast<std::size_t>(count) * 2);
    // Positions are checked one at a time, but a failure discards the text built so far, so the
    // caller gets no partial result.
    for (std::int64_t position = offset; position < end; ++position) {
        if (position < 0 || position >= static_cast<std::int64_t>(array.size()))
            throw engine::IndexOutOfRangeError("ToHex: position " + std::to_string(position) +
                                               " is outside the array of " + std::to_string(array.size()) + " bytes");
        append_pair(text, array[static_cast<std::size_t>(position)], kUpper);
    }
    return text;
}

// Forwards to Utf8ToStr, so an error for an absent array names Utf8ToStr; the ranged overloads
// below name ToStr.
std::string ByteHelper::ToStr(const Bytes& bytes) { return Utf8ToStr(&bytes); }
std::string ByteHelper::ToStr(const Bytes* bytes) { return Utf8ToStr(bytes); }
std::string ByteHelper::ToStr(const Bytes& bytes, std::int32_t index, std::int32_t count) {
    return decode_range(&bytes, index, count, "ToStr");
}
std::string ByteHelper::ToStr(const Bytes* bytes, std::int32_t index, std::int32_t count) {
    return decode_range(bytes, index, count, "ToStr");
}

std::string ByteHelper::Utf8ToStr(const Bytes& bytes) { return Utf8ToStr(&bytes); }
std::string ByteHelper::Utf8ToStr(const Bytes* bytes) {
    const Bytes& array = required(bytes, "Utf8ToStr");
    return decode_utf8(array.data(), array.size());
}
std::string ByteHelper::Utf8ToStr(const Bytes& bytes, std::int32_t index, std::int32_t count) {
    return decode_range(&bytes, index, count, "Utf8ToStr");
}
std::string ByteHelper::Utf8ToStr(const Bytes* bytes, std::int32_t index, std::int32_t count) {
    return decode_range(bytes, index, count, "Utf8ToStr");
}

void ByteHelper::WriteTo(Bytes& bytes, std::int32_t offset, std::uint32_t num) { write_le(&bytes, offset, num); }
void ByteHelper::WriteTo(Bytes& bytes, std::int32_t offset, std::int32_t num) { write_le(&bytes, offset, num); }
void ByteHelper::WriteTo(Bytes& bytes, std::int32_t offset, std::uint8_t num) { write_le(&bytes, offset, num); }
void ByteHelper::WriteTo(Bytes& bytes, std::int32_t offset, std::int16_t num) { write_le(&bytes, offset, num); }
void ByteHelper::WriteTo(Bytes& bytes, std::int32_t offset, std::uint16_t num) { write_le(&bytes, offset, num); }
void ByteHelper::WriteTo(Bytes* bytes, std::int32_t offset, std::uint32_t num) { write_le(bytes, offset, num); }
void ByteHelper::WriteTo(Bytes* bytes, std::int32_t offset, std::int32_t num) { write_le(bytes, offset, num); }
void ByteHelper::WriteTo(Bytes* bytes, std::int32_t offset, std::uint8_t num) { write_le(bytes, offset, num); }
void ByteHelper::WriteTo(Bytes* bytes, std::int32_t offset, std::int16_t num) { write_le(bytes, offset, num); }
void ByteHelper::WriteTo(Bytes* bytes, std::int32_t offset, std::uint16_t num) { write_le(bytes, offset, num); }
