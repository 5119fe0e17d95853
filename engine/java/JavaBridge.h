#pragma once
// The Java bridge: create an object by class name and call static methods by name with ordered
// arguments (text, 32-bit integer, bool) and a text, integer, bool or no result. Callback
// messages from the host go into the engine's MessageQueue (any thread) and are delivered on
// the main thread. Two implementations: the in-process desktop host and JNI.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace engine {

// One argument or result. std::monostate is "no value" (a method without result, or a null
// text result).
using JavaValue = std::variant<std::monostate, std::string, std::int32_t, bool>;

enum class JavaResultKind { None, Text, Int, Bool };

// A call that failed: no helper object, unknown class or method, mismatched arguments, or an
// exception inside the host method (its message is carried).
struct JavaError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A created Java object; its text form is what the host's toString() gives.
class JavaObject {
public:
    virtual ~JavaObject() = default;
    virtual std::string class_name() const = 0;
    virtual std::string to_string() const = 0;
};

class JavaBridge {
public:
    virtual ~JavaBridge() = default;
    virtual std::shared_ptr<JavaObject> create_object(std::string_view class_name, std::span<const JavaValue> args) = 0;
    virtual JavaValue call_static(std::string_view class_name, std::string_view method, std::span<const JavaValue> args,
                                  JavaResultKind result) = 0;

    // The bridge the system uses; installed by the program (runner or test).
    static void use(std::shared_ptr<JavaBridge> bridge);
    static JavaBridge& current();  // throws JavaError when none is installed
    static bool installed();
};

// Text form of a value for logs and events ("", the text, the number, true/false).
std::string java_value_text(const JavaValue& value);

}  // namespace engine
