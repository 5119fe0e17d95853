/*
 * Resolves reference fields to scene objects through the root the Fields was built with, and words
 * the error thrown when a plain value has the wrong type.
 */
#include "engine/scene/Fields.h"

#include "engine/core/Errors.h"

namespace engine {

SceneObject* Fields::object(std::string_view name) const {
    if (!has(name)) return nullptr;
    const auto& field = m_values.at(std::string(name));
    if (field.is_null()) return nullptr;
    if (!field.is_object() || !field.contains("$ref") || !field.at("$ref").is_string())
        throw FormatError("field \"" + std::string(name) + "\" is not a reference {\"$ref\": path}");
    if (!m_root) throw NullReferenceError("field \"" + std::string(name) + "\": no root to resolve against");
    auto path = field.at("$ref").get<std::string>();
    // With {"$ref": "Menu/Title"} the path goes to m_root->find; "" and "." skip the search and
    // give the root.
    if (path.empty() || path == ".") return m_root;
    SceneObject* target = m_root->find(path);
    if (!target) throw KeyNotFoundError("field \"" + std::string(name) + "\": no object at \"" + path + "\"");
    return target;
}

void Fields::throw_type_error(std::string_view name, const char* what) {
    throw FormatError("field \"" + std::string(name) + "\" has the wrong type: " + what);
}

}  // namespace engine
