#pragma once
// Record mapping for engine/json/Json.h (included from there).
#include <type_traits>

namespace engine::json::detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
bool json_kind_matches(const Json& value) {
    if constexpr (std::is_same_v<T, bool>) return value.is_boolean();
    else if constexpr (std::is_integral_v<T>) return value.is_number_integer();
    else if constexpr (std::is_floating_point_v<T>) return value.is_number();
    else if constexpr (std::is_same_v<T, std::string>) return value.is_string();
    else return true;
}

struct Reader {
    const Json& object;
    template <class T>
    void operator()(const char* name, T& member) const {
        auto it = object.find(name);
        if (it == object.end() || it->is_null()) return;
        using Value = std::remove_cvref_t<T>;
        if constexpr (is_optional<Value>::value) {
            using Inner = typename Value::value_type;
            if (!json_kind_matches<Inner>(*it))
                throw JsonTypeError(std::string("member \"") + name + "\" has the wrong type (" +
                                    it->type_name() + ")");
            member = it->template get<Inner>();
        } else {
            if (!json_kind_matches<Value>(*it))
                throw JsonTypeError(std::string("member \"") + name + "\" has the wrong type (" +
                                    it->type_name() + ")");
            try {
                member = it->template get<Value>();
            } catch (const nlohmann::json::exception& e) {
                throw JsonTypeError(std::string("member \"") + name + "\": " + e.what());
            }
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

template <class Record>
Json to_tree(const Record& record) {
    Json object = Json::object();
    detail::Writer writer{object};
    const_cast<Record&>(record).fields(writer);
    return object;
}

}  // namespace engine::json
