/*
 * Keeps the one bridge of the process in a shared pointer that the static functions read and
 * replace, and turns values into text. use() has to run before current().
 */
#include "engine/java/JavaBridge.h"

#include <mutex>

namespace engine {

namespace {
std::shared_ptr<JavaBridge>& installed_bridge() {
    // Built on the first call, so use() also works from another file's static initialisation.
    static std::shared_ptr<JavaBridge> bridge;
    return bridge;
}
}  // namespace

void JavaBridge::use(std::shared_ptr<JavaBridge> bridge) { installed_bridge() = std::move(bridge); }

JavaBridge& JavaBridge::current() {
    auto& bridge = installed_bridge();
    if (!bridge) throw JavaError("no Java bridge is installed");
    return *bridge;
}

bool JavaBridge::installed() { return installed_bridge() != nullptr; }

std::string java_value_text(const JavaValue& value) {
    // One overload per alternative: a new JavaValue type will not compile until it has its text
    // here.
    struct Visitor {
        std::string operator()(std::monostate) const { return ""; }
        std::string operator()(const std::string& text) const { return text; }
        std::string operator()(std::int32_t number) const { return std::to_string(number); }
        std::string operator()(bool flag) const { return flag ? "true" : "false"; }
    };
    return std::visit(Visitor{}, value);
}

}  // namespace engine
