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
    if (quoted == std::string::npos) return message;
    // What follows the quoted text is kept only when it is one of the parser's token names, so
    // a quoted text that itself holds "'; expected " cannot slip through.
    static const char* const kTokens[] = {
        "true literal", "false literal", "null literal", "string literal", "number literal",        "'['", "'{'", "']'",
        "'}'",          "':'",           "','",          "end of input",   "'[', '{', or a literal"};
    std::string expected;
    for (const char* token : kTokens) {
        std::string tail = std::string("'; expected ") + token;
        if (message.size() >= quoted + tail.size() && message.ends_with(tail))
            expected = std::string("; expected ") + token;
    }
    message.erase(quoted);
    return message + expected;
}

std::string named(std::string_view input, std::string message) {
    if (input.empty()) return message;
    return std::string(input) + ": " + message;
}

struct Position {
    std::size_t line;
    std::size_t column;
};

// Line and column (from 1) of a byte offset.
Position position_of(std::string_view text, std::size_t offset) {
    auto before = text.substr(0, std::min(offset, text.size()));
    std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    auto newline = before.find_last_of('\n');
    std::size_t column = newline == std::string_view::npos ? before.size() + 1 : before.size() - newline;
    return {line, column};
}

// The offset of the first '[' or '{' that opens a level beyond max_depth, outside texts; npos
// when there is none. For text the parser accepts this is exactly its nesting; for text it
// refuses, the parser fails before it gets deeper than this count.
std::size_t too_deep_at(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_text = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_text) {
            if (c == '\\') ++i;
            else if (c == '"') in_text = false;
        } else if (c == '"') {
            in_text = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) return i;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return std::string_view::npos;
}

template <class Tree>
Tree parse_bounded(std::string_view text, std::string_view input, Limits limits) {
    using Fault = JsonParseError::Fault;
    if (text.size() > limits.max_bytes)
        throw JsonParseError(
            named(input, "JSON text of " + std::to_string(text.size()) + " bytes is over the limit of " +
                             std::to_string(limits.max_bytes) + " bytes"),
            Fault::TooLarge, 0, 0);
    if (auto deep = too_deep_at(text, limits.max_depth); deep != std::string_view::npos) {
        auto [line, column] = position_of(text, deep);
        throw JsonParseError(
            named(input, "JSON nested deeper than " + std::to_string(limits.max_depth) + " levels at line " +
                             std::to_string(line) + ", column " + std::to_string(column)),
            Fault::TooDeep, line, column);
    }
    try {
        return Tree::parse(text.begin(), text.end());
    } catch (const nlohmann::json::parse_error& e) {
        // e.byte is the 1-based offset just past the fault (or one past the end of the input).
        auto [line, column] = position_of(text, e.byte > 0 ? e.byte - 1 : 0);
        throw JsonParseError(named(input, "JSON parse error at line " + std::to_string(line) + ", column " +
                                              std::to_string(column) + ": " + reason_of(e)),
                             Fault::Syntax, line, column);
    } catch (const nlohmann::json::out_of_range&) {
        throw JsonParseError(named(input, "JSON parse error: a number is out of range"), Fault::Syntax, 0, 0);
    }
}

}  // namespace

Json parse(std::string_view text, std::string_view input, Limits limits) {
    return parse_bounded<Json>(text, input, limits);
}

nlohmann::json parse_unordered(std::string_view text, std::string_view input, Limits limits) {
    return parse_bounded<nlohmann::json>(text, input, limits);
}

std::string write(const Json& tree) {
    try {
        return tree.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::type_error&) {
        throw JsonTypeError("cannot write JSON: a text is not valid UTF-8");
    }
}

}  // namespace engine::json
