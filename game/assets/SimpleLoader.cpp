#include "game/assets/SimpleLoader.h"

#include "engine/core/Engine.h"
#include "engine/fs/Files.h"
#include "engine/scene/Ref.h"
#include "game/update/VersionMgr.h"

engine::SceneObject* SimpleLoader::InstantiateSceneObject(const std::string& path, engine::SceneObject* parent,
                                                         const std::string& suffix) {
    auto object_template = Load<engine::ObjectTemplate>(path + suffix);
    if (!object_template) return nullptr;
    return engine::Engine::current().scene().instantiate(*object_template, parent);
}

engine::Task<engine::SceneObject*> SimpleLoader::InstantiateSceneObject_Async(std::string path, engine::SceneObject* parent) {
    engine::Ref<engine::SceneObject> parent_ref(parent);
    auto object_template = co_await Load_Async<engine::ObjectTemplate>(path + engine::kObjectTemplateSuffix);
    if (!object_template) co_return nullptr;
    if (parent && !parent_ref) co_return nullptr;
    co_return engine::Engine::current().scene().instantiate(*object_template, parent_ref.get());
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
    bool downloaded = VersionMgr::instance && VersionMgr::instance->CheckFileIsInVersionFile(path);
    std::string file = (downloaded ? AssetbundleLoader::Download_Path() : AssetbundleLoader::ROOT_PATH()) + "/" + path;
    if (engine::files::is_file(file)) return engine::files::read_text(file);
    Debug::Log(file + " not exist");
    return std::nullopt;
}
