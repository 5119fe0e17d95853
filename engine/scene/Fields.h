#pragma once
// Field values of a component as a template or scene file gives them, with references to other
// objects of the same template resolved. References are written {"$ref": "path"} where path is
// relative to the template's root object ("" or "." is the root itself), and
// {"$ref": "path", "component": "TypeName"} for a component on that object.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "engine/scene/Component.h"
#include "engine/scene/SceneObject.h"

namespace engine {

class Fields {
public:
    Fields(const nlohmann::json& values, SceneObject* root) : m_values(values), m_root(root) {}

    bool has(std::string_view name) const { return m_values.is_object() && m_values.contains(name); }
    const nlohmann::json& raw() const { return m_values; }

    // Reads a plain value into `out` when present; a value of the wrong type throws FormatError
    // naming the field.
    template <class T>
    void get(std::string_view name, T& out) const {
        if (!has(name)) return;
        try {
            out = m_values.at(std::string(name)).get<T>();
        } catch (const nlohmann::json::exception& e) {
            throw_type_error(name, e.what());
        }
    }

    // The object a reference field names; nullptr when the field is absent or null.
    SceneObject* object(std::string_view name) const;
    // The component of type T on the object a reference field names.
    template <class T>
    T* component(std::string_view name) const {
        SceneObject* target = object(name);
        if (!target) return nullptr;
        const auto& field = m_values.at(std::string(name));
        if (field.contains("component")) {
            auto* c = target->get_component(field.at("component").get<std::string>());
            return dynamic_cast<T*>(c);
        }
        return target->get_component<T>();
    }

private:
    [[noreturn]] static void throw_type_error(std::string_view name, const char* what);
    const nlohmann::json& m_values;
    SceneObject* m_root;
};

}  // namespace engine
