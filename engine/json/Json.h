#pragma once
// JSON through nlohmann: parse to a tree, write a tree, and map objects onto records by member
// name. A record describes its members once:
//     struct MsgData { int code = 0; int ecp = 0;
//         template <class V> void fields(V& v) { v("code", code); v("ecp", ecp); } };
// Mapping rules: members absent from the JSON keep their defaults; JSON members the record does
// not have are ignored; a JSON null leaves the member as it is; a member of the wrong JSON type
// throws JsonTypeError naming the member (so does an integer outside the member's range).
// std::optional<std::string> members read absent/null as absent. Writing emits the members in their declared order; absent optionals as null.
//
// Every parse is bounded: a text longer than its byte limit or nested deeper than its depth
// limit is refused before any tree is built, so a hostile input cannot exhaust memory or the
// stack (copying and writing a tree recurse once per level).
#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace engine::json {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t kDefaultMaxDepth = 64;
inline constexpr std::size_t kDefaultMaxBytes = std::size_t{1} << 20;

struct Limits {
    std::size_t max_bytes = kDefaultMaxBytes;
    std::size_t max_depth = kDefaultMaxDepth;  // nested objects and arrays; [[1]] is 2 deep
};

// The message names the input (when the caller gave a name), the position and the reason or
// the limit, never the text around the fault (it may be a secret). line and column count
// from 1; 0 when the fault has no position.
struct JsonParseError : std::runtime_error {
    enum class Fault { Syntax, TooDeep, TooLarge };
    using std::runtime_error::runtime_error;
    JsonParseError(const std::string& message, Fault what_failed, std::size_t fault_line, std::size_t fault_column)
        : std::runtime_error(message), fault(what_failed), line(fault_line), column(fault_column) {}
    Fault fault = Fault::Syntax;
    std::size_t line = 0;
    std::size_t column = 0;
};
struct JsonTypeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws JsonParseError with the position of the fault. `input` names the text in errors
// ("settings.json", "the host's client information"); empty leaves the name out.
Json parse(std::string_view text, std::string_view input = {}, Limits limits = {});
// The same for trees whose member order does not matter (object templates, manifests).
nlohmann::json parse_unordered(std::string_view text, std::string_view input = {}, Limits limits = {});
// Compact text, UTF-8 kept as is; throws JsonTypeError for text that is not valid UTF-8.
std::string write(const Json& tree);

// Maps a JSON object onto an existing record; throws JsonParseError for text that is not
// JSON, JsonTypeError when the text is not an object or a member has the wrong type.
template <class Record>
void map_onto(const Json& object, Record& record);
template <class Record>
void map_onto(std::string_view text, Record& record) {
    map_onto(parse(text), record);
}
// A literal or a std::string converts to Json and to std::string_view alike; these say "text".
template <class Record>
void map_onto(const char* text, Record& record) {
    map_onto(parse(text), record);
}
template <class Record>
void map_onto(const std::string& text, Record& record) {
    map_onto(parse(text), record);
}
// Like map_onto, but a member of the wrong type or out of range keeps its value and is
// reported instead: wrong(const JsonTypeError&), whose message names the member and the JSON
// type found. Text that is not JSON, or JSON that is not an object, still throws.
template <class Record, class Report>
void map_onto_leniently(const Json& object, Record& record, Report&& wrong);
template <class Record>
Record from_text(std::string_view text) {
    Record record;
    map_onto(text, record);
    return record;
}
template <class Record>
Json to_tree(const Record& record);
template <class Record>
std::string to_text(const Record& record) {
    return write(to_tree(record));
}

}  // namespace engine::json

#include "engine/json/JsonMapping.inl"
