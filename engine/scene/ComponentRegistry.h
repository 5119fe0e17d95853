#pragma once
// Component types by name: scenes, templates and loaded code modules create components by the
// name they were registered under. One registry per process; code modules extend it when they
// are loaded. Main thread only (checked in debug builds), the thread that first uses it: the
// start-up's registrations and the code modules loaded on the frame thread.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/ThreadCheck.h"

namespace engine {

class Component;

class ComponentRegistry {
public:
    using Factory = std::function<std::unique_ptr<Component>()>;

    static ComponentRegistry& instance();

    // Registers a type; registering a name again replaces its factory.
    void add(std::string name, Factory factory);
    template <class T>
    void add(std::string name) {
        add(std::move(name), [] { return std::unique_ptr<Component>(new T()); });
    }
    void remove(std::string_view name);
    bool has(std::string_view name) const;
    // A new component of the named type; throws KeyNotFoundError when the name is unknown.
    std::unique_ptr<Component> create(std::string_view name) const;
    std::vector<std::string> names() const;

private:
    ThreadCheck m_thread{"ComponentRegistry"};
    std::map<std::string, Factory, std::less<>> m_factories;
};

}  // namespace engine
