/*
 * Maps type names to factories in one process-wide table and makes components from them. Each
 * operation on the table checks the calling thread first. add rejects an empty name or an empty
 * factory, so create can call whatever entry it finds.
 */
#include "engine/scene/ComponentRegistry.h"

#include "engine/core/Errors.h"
#include "engine/scene/Component.h"

namespace engine {

ComponentRegistry& ComponentRegistry::instance() {
    static ComponentRegistry registry;
    return registry;
}

void ComponentRegistry::add(std::string name, Factory factory) {
    m_thread.check();
    if (name.empty()) throw std::invalid_argument("component type name is empty");
    if (!factory) throw NullReferenceError("component factory for " + name + " is empty");
    m_factories[std::move(name)] = std::move(factory);
}

void ComponentRegistry::remove(std::string_view name) {
    m_thread.check();
    // Removing an unknown name does nothing.
    if (auto it = m_factories.find(name); it != m_factories.end()) m_factories.erase(it);
}

bool ComponentRegistry::has(std::string_view name) const {
    m_thread.check();
    return m_factories.find(name) != m_factories.end();
}

// Throws for an unknown name and for a factory that returns null, so a normal return carries a
// component.
std::unique_ptr<Component> ComponentRegistry::create(std::string_view name) const {
    m_thread.check();
    auto it = m_factories.find(name);
    if (it == m_factories.end()) throw KeyNotFoundError("unknown component type \"" + std::string(name) + "\"");
    // A copy: the factory may register or remove types while it runs.
    Factory factory = it->second;
    auto component = factory();
    if (!component) throw NullReferenceError("factory of " + std::string(name) + " made nothing");
    return component;
}

// Names come out sorted, as the map orders its keys.
std::vector<std::string> ComponentRegistry::names() const {
    m_thread.check();
    std::vector<std::string> out;
    for (auto& [name, factory] : m_factories) out.push_back(name);
    return out;
}

}  // namespace engine
