#include "engine/json/Json.h"

#include <algorithm>

namespace engine::json {

namespace {

// nlohmann's message quotes the text it last read; keep only the reason, which names no input.
std::string reason_of(const nlohmann::json::parse_error& e) {
    std::string message = e.what();
    auto start = message.find("] ");
    if (start != std::string::npos) message.erase(0, start + 2);
    auto position = message.find("parse error at ");
    if (position != std::string::npos) {
        auto colon = message.find(": ", position);
        if (colon != std::string::npos) message.erase(0, colon + 2);
    }
    auto quoted = message.find("; last read: '");
    if (quoted != std::string::npos) {
        auto expected = message.rfind("'; expected ");
        if (expected != std::string::npos && expected >= quoted)
            message.erase(quoted, expected + 1 - quoted);
        else
            message.erase(quoted);
    }
    return message;
}

}  // namespace

Json parse(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::parse_error& e) {
        // e.byte is the 1-based offset just past the fault (or one past the end of the input).
        std::size_t offset = std::min<std::size_t>(e.byte > 0 ? e.byte - 1 : 0, text.size());
        auto before = text.substr(0, offset);
        std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
        auto newline = before.find_last_of('\n');
        std::size_t column = newline == std::string_view::npos ? offset + 1 : offset - newline;
        throw JsonParseError("JSON parse error at line " + std::to_string(line) + ", column " +
                                 std::to_string(column) + ": " + reason_of(e),
                             line, column);
    } catch (const nlohmann::json::out_of_range&) {
        throw JsonParseError("JSON parse error: a number is out of range");
    }
}

std::string write(const Json& tree) {
    try {
        return tree.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::type_error&) {
        throw JsonTypeError("cannot write JSON: a text is not valid UTF-8");
    }
}

}  // namespace engine::json
