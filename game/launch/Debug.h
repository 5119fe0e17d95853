#pragma once
// The gated log: every line of the launch flow, update, assets, hot code, requests and time
// code goes through here and reaches the engine log only while EnableLog is true. Nothing in
// the system turns it on; the game code may. No prefix or formatting is added, except that an
// error with a context object names that object after the message.
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace engine {
class SceneObject;
}

class Debug {
public:
    static inline bool EnableLog = false;

    template <class T>
    static void Log(const T& message) {
        if (EnableLog) write_info(text_of(message));
    }
    template <class T>
    static void LogWarning(const T& message) {
        if (EnableLog) write_warning(text_of(message));
    }
    template <class T>
    static void LogError(const T& message) {
        if (EnableLog) write_error(text_of(message), nullptr);
    }
    template <class T>
    static void LogError(const T& message, const engine::SceneObject* context) {
        if (EnableLog) write_error(text_of(message), context);
    }

private:
    template <class T>
    static std::string text_of(const T& message) {
        // Any value can be logged: a null C string or pointer, or an absent value, is "null".
        if constexpr (std::is_null_pointer_v<T>) {
            return "null";
        } else if constexpr (std::is_pointer_v<T> && std::is_convertible_v<const T&, std::string_view>) {
            return message ? std::string(message) : "null";
        } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
            return std::string(std::string_view(message));
        } else if constexpr (is_optional<T>::value) {
            return message ? text_of(*message) : "null";
        } else if constexpr (std::is_same_v<T, bool>) {
            return message ? "True" : "False";
        } else {
            std::ostringstream out;
            out << message;
            return out.str();
        }
    }
    template <class T>
    struct is_optional : std::false_type {};
    template <class T>
    struct is_optional<std::optional<T>> : std::true_type {};

    static void write_info(const std::string& text);
    static void write_warning(const std::string& text);
    static void write_error(const std::string& text, const engine::SceneObject* context);
};
