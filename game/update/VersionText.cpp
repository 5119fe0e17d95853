/*
 * Turns a version text into four numbers and orders two texts by the first component that differs.
 * The comparison and the validity test share one parser, so a text that passes the test never
 * makes the comparison throw. Components compare as numbers, not characters: 1.10 is higher than
 * 1.9, and 1.01 equals 1.1.
 */
#include "game/update/VersionText.h"

#include <array>
#include <optional>
#include <string>

#include "engine/core/Errors.h"

namespace {

// Components of a version text; -1 marks a component the text lacks.
std::optional<std::array<long long, 4>> parse_version(std::string_view text) {
    std::array<long long, 4> parts{-1, -1, -1, -1};
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        std::string_view part =
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
        while (!part.empty() && space(part.front())) part.remove_prefix(1);
        while (!part.empty() && space(part.back())) part.remove_suffix(1);
        // An empty part rejects "", "1..2" and "1."; a count of 4 here means a fifth part has
        // begun.
        if (part.empty() || count == 4) return std::nullopt;
        long long value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
            // Tested after each digit, so a long run of digits is rejected before value can
            // overflow 64 bits.
            if (value > 2147483647LL) return std::nullopt;
        }
        parts[count++] = value;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (count < 2) return std::nullopt;
    return parts;
}

}  // namespace

int compare_version_texts(std::string_view version1, std::string_view version2) {
    auto a = parse_version(version1);
    // The messages name the argument, never quote it.
    if (!a) throw engine::FormatError("version1 is not a version text");
    auto b = parse_version(version2);
    if (!b) throw engine::FormatError("version2 is not a version text");
    for (std::size_t i = 0; i < 4; ++i)
        if ((*a)[i] != (*b)[i]) return (*a)[i] < (*b)[i] ? -1 : 1;
    return 0;
}

bool is_version_text(std::string_view version) { return parse_version(version).has_value(); }
