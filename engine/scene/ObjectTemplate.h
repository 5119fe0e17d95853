#pragma once
// An object template: a tree of scene objects with components by registered type name and
// their field values, as JSON:
//   {"name": "GameEntry", "active": true, "position": [0, 0, 0], "keep": false,
//    "components": [{"type": "GameMain", "enabled": true, "fields": {...}}],
//    "children": [ ...same shape... ]}
// Scene files have the shape {"objects": [ ...templates... ]}.
#include <nlohmann/json.hpp>

#include <string>

#include "engine/core/Asset.h"

namespace engine {

class ObjectTemplate : public Asset {
public:
    ObjectTemplate(std::string name, nlohmann::json tree) : Asset(std::move(name)), m_tree(std::move(tree)) {}
    const nlohmann::json& tree() const { return m_tree; }
    std::string type_name() const override { return "ObjectTemplate"; }

    // Checks the shape (names, component entries, children) without creating anything;
    // throws FormatError naming the offending member.
    static void validate(const nlohmann::json& tree);

private:
    nlohmann::json m_tree;
};

// The file suffix of object templates in resource paths ("AppRes/Entry/GameEntry" + suffix).
inline constexpr const char* kObjectTemplateSuffix = ".tpl";

}  // namespace engine
