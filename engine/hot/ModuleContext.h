#pragma once
// What a code module sees while it registers. A module is a shared library linked against
// libengine.so with one registration function:
//
//     #include "engine/hot/ModuleContext.h"
//     TORVA_MODULE_REGISTER(context) {
//         context.require_metadata("corelib.dll");
//         context.add<GameMain>("GameMain");
//     }
//
// The runtime calls it once, right after loading the library. The component types it adds
// reach engine::ComponentRegistry::instance() only when every metadata module it requires has
// been supplemented; otherwise the load fails and nothing of the module is registered.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/scene/ComponentRegistry.h"

namespace engine {

class Component;

// Bumped whenever ModuleContext's layout or the registration contract changes.
inline constexpr int kModuleAbiVersion = 1;
inline constexpr const char* kModuleRegisterSymbol = "torva_module_register";
inline constexpr const char* kModuleAbiSymbol = "torva_module_abi";

class ModuleContext {
public:
    ModuleContext(std::string module_name, std::string module_version)
        : m_name(std::move(module_name)), m_version(std::move(module_version)) {}

    const std::string& module_name() const { return m_name; }
    const std::string& module_version() const { return m_version; }

    // A metadata module (by its envelope name) that must be supplemented before this module.
    void require_metadata(std::string metadata_name) { m_required.push_back(std::move(metadata_name)); }

    void add(std::string type_name, ComponentRegistry::Factory factory) {
        m_components.emplace_back(std::move(type_name), std::move(factory));
    }
    template <class T>
    void add(std::string type_name) {
        add(std::move(type_name), [] { return std::unique_ptr<Component>(new T()); });
    }

    const std::vector<std::string>& required_metadata() const { return m_required; }
    const std::vector<std::pair<std::string, ComponentRegistry::Factory>>& components() const { return m_components; }

private:
    std::string m_name;
    std::string m_version;
    std::vector<std::string> m_required;
    std::vector<std::pair<std::string, ComponentRegistry::Factory>> m_components;
};

using ModuleRegisterFunction = void (*)(ModuleContext&);

}  // namespace engine

// Defines a module's registration function and its ABI mark.
#define TORVA_MODULE_REGISTER(context)                                                                          \
    extern "C" __attribute__((visibility("default"))) const int torva_module_abi = ::engine::kModuleAbiVersion; \
    extern "C" __attribute__((visibility("default"))) void torva_module_register(::engine::ModuleContext& context)
