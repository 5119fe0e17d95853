#pragma once
// Record mapping for engine/json/Json.h (included from there).
#include <cstdint>
#include <limits>
#include <type_traits>

namespace engine::json::detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
bool json_kind_matches(const Json& value) {
    if constexpr (std::is_same_v<T, bool>) return value.is_boolean();
    else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) return value.is_number_integer();
    else if constexpr (std::is_floating_point_v<T>) return value.is_number();
    else if constexpr (std::is_same_v<T, std::string>) return value.is_string();
    else return true;
}

// Whether an integer JSON value fits the member; nlohmann would wrap it silently.
template <class T>
bool fits(const Json& value) {
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        if (value.is_number_unsigned())
            return value.template get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
        if constexpr (std::is_signed_v<T>) {
            auto number = value.template get<std::int64_t>();
            return number >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                   number <= static_cast<std::int64_t>(std::numeric_limits<T>::max());
        } else {
            return value.template get<std::int64_t>() >= 0 &&
                   static_cast<std::uint64_t>(value.template get<std::int64_t>()) <= std::numeric_limits<T>::max();
        }
    } else {
        return true;
    }
}

template <class T>
void read_member(const char* name, const Json& value, T& member) {
    if (!json_kind_matches<T>(value))
        throw JsonTypeError(std::string("member \"") + name + "\" has the wrong type (" + value.type_name() + ")");
    if (!fits<T>(value)) throw JsonTypeError(std::string("member \"") + name + "\" is out of range");
    try {
        member = value.template get<T>();
    } catch (const nlohmann::json::exception& e) {
        throw JsonTypeError(std::string("member \"") + name + "\" has the wrong type (" + value.type_name() + ")");
    }
}

struct Reader {
    const Json& object;
    template <class T>
    void operator()(const char* name, T& member) const {
        auto it = object.find(name);
        if (it == object.end() || it->is_null()) return;
        using Value = std::remove_cvref_t<T>;
        if constexpr (is_optional<Value>::value) {
            typename Value::value_type inner{};
            read_member(name, *it, inner);
            member = std::move(inner);
        } else {
            read_member(name, *it, member);
        }
    }
};

template <class Report>
struct LenientReader {
    const Json& object;
    Report& wrong;
    template <class T>
    void operator()(const char* name, T& member) const {
        try {
            Reader{object}(name, member);
        } catch (const JsonTypeError& error) {
            wrong(error);
        }
    }
};

struct Writer {
    Json& object;
    template <class T>
    void operator()(const char* name, const T& member) const {
        using Value = std::remove_cvref_t<T>;
        if constexpr (is_optional<Value>::value) {
            if (member) object[name] = *member;
            else object[name] = nullptr;
        } else {
            object[name] = member;
        }
    }
};

}  // namespace engine::json::detail

namespace engine::json {

template <class Record>
void map_onto(const Json& object, Record& record) {
    if (!object.is_object()) throw JsonTypeError(std::string("expected a JSON object, got ") + object.type_name());
    detail::Reader reader{object};
    record.fields(reader);
}

template <class Record, class Report>
void map_onto_leniently(const Json& object, Record& record, Report&& wrong) {
    if (!object.is_object()) throw JsonTypeError(std::string("expected a JSON object, got ") + object.type_name());
    detail::LenientReader<std::remove_reference_t<Report>> reader{object, wrong};
    record.fields(reader);
}

template <class Record>
Json to_tree(const Record& record) {
    Json object = Json::object();
    detail::Writer writer{object};
    const_cast<Record&>(record).fields(writer);
    return object;
}

}  // namespace engine::json
