/*
 * Turns resource paths into scene objects, sprite copies and texts. The object paths load a
 * template through Load or Load_Async, strip component entries whose type the registry lacks, and
 * hand the remaining tree to the current scene. The synchronous and the awaited variant share the
 * local Instantiate, so both treat unknown components alike. Texts bypass the bundles: they are
 * read as plain files from the folder that VersionMgr's record selects.
 */
#include "game/assets/SimpleLoader.h"

#include <utility>
#include <vector>

#include "engine/core/Engine.h"
#include "engine/fs/Files.h"
#include "engine/log/Log.h"
#include "engine/scene/ComponentRegistry.h"
#include "engine/scene/Scene.h"
#include "engine/scene/Ref.h"
#include "game/update/VersionMgr.h"

namespace {

// The template's tree without the components whose type no loaded code has registered (the
// game module may be missing or refused): each is named in an error line and left out, and
// the objects are still made. Walked with a stack of its own, however deep the tree.
nlohmann::json WithoutUnknownComponents(const nlohmann::json& tree, const std::string& resource) {
    // The edits go into a copy: the loaded template is passed in as const and keeps its full tree
    // for later instantiations.
    nlohmann::json copy = tree;
    auto& registry = engine::ComponentRegistry::instance();
    // The pointers lead into the copy and stay valid because only components arrays shrink during
    // the walk; the children arrays they point into are not resized.
    std::vector<std::pair<nlohmann::json*, std::string>> pending{{&copy, ""}};
    while (!pending.empty()) {
        // The pair is copied out before pop_back destroys the stack's element.
        auto [node, parent_path] = pending.back();
        pending.pop_back();
        if (!node->is_object()) continue;
        // The path serves the error line only: a child "Icon" under the root "Panel" reads
        // "Panel/Icon", and a node without a name shows as "?".
        const std::string path = parent_path + (parent_path.empty() ? "" : "/") + node->value("name", std::string("?"));
        if (auto components = node->find("components"); components != node->end() && components->is_array()) {
            for (auto it = components->begin(); it != components->end();) {
                const auto type = it->is_object() ? it->find("type") : it->end();
                // An entry that is no object, or has no textual type, is left in place; only a
                // readable type that the registry lacks is removed.
                if (it->is_object() && type != it->end() && type->is_string() &&
                    !registry.has(type->get<std::string>())) {
                    engine::Log::error("Unknown component type " + type->get<std::string>() + " on " + path + " in " +
                                       resource + ": the object is made without it");
                    // erase returns the entry that follows, so the iterator moves on by itself
                    // only when nothing was removed.
                    it = components->erase(it);
                } else {
                    ++it;
                }
            }
        }
        if (auto children = node->find("children"); children != node->end() && children->is_array())
            for (auto& child : *children) pending.emplace_back(&child, path);
    }
    return copy;
}

engine::SceneObject* Instantiate(const engine::ObjectTemplate& object_template, const std::string& resource,
                                 engine::SceneObject* parent) {
    return engine::Engine::current().scene().instantiate(WithoutUnknownComponents(object_template.tree(), resource),
                                                         parent);
}

}  // namespace

engine::SceneObject* SimpleLoader::InstantiateSceneObject(const std::string& path, engine::SceneObject* parent,
                                                          const std::string& suffix) {
    auto object_template = Load<engine::ObjectTemplate>(path + suffix);
    if (!object_template) return nullptr;
    return Instantiate(*object_template, path + suffix, parent);
}

engine::Task<engine::SceneObject*> SimpleLoader::InstantiateSceneObject_Async(std::string path,
                                                                              engine::SceneObject* parent) {
    // The Ref notices when the parent is destroyed during the await; the raw pointer afterwards
    // only tells whether a parent was given at all.
    engine::Ref<engine::SceneObject> parent_ref(parent);
    auto object_template = co_await Load_Async<engine::ObjectTemplate>(path + engine::kObjectTemplateSuffix);
    if (!object_template) co_return nullptr;
    if (parent && !parent_ref) co_return nullptr;
    co_return Instantiate(*object_template, path + engine::kObjectTemplateSuffix, parent_ref.get());
}

std::shared_ptr<engine::Sprite> SimpleLoader::InstantiateSprite(const std::string& path, const std::string& suffix) {
    auto sprite = Load<engine::Sprite>(path + suffix);
    if (!sprite) return nullptr;
    return std::make_shared<engine::Sprite>(*sprite);
}

engine::SceneObject* SimpleLoader::InstantiateMesh(const std::string& path, engine::SceneObject* parent,
                                                   const std::string& suffix) {
    return InstantiateSceneObject(path, parent, suffix);
}

std::optional<std::string> SimpleLoader::LoadText(const std::string& path) {
    // Without a VersionMgr instance, or without a record of the file, the packaged folder is read.
    bool downloaded = VersionMgr::instance && VersionMgr::instance->CheckFileIsInVersionFile(path);
    std::string file = (downloaded ? AssetbundleLoader::Download_Path() : AssetbundleLoader::ROOT_PATH()) + "/" + path;
    if (engine::files::is_file(file)) return engine::files::read_text(file);
    Debug::Log(file + " not exist");
    return std::nullopt;
}
