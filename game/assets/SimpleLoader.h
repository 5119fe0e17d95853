#pragma once
// The front end by resource path: synchronous loads through AssetbundleLoader, awaitable ones
// through AssetbundleLoader_Async; scene objects from object templates, sprite copies, and plain
// texts from the bundle folders. No state of its own.
#include <memory>
#include <optional>
#include <string>

#include "engine/async/Task.h"
#include "engine/bundle/Bundle.h"
#include "engine/bundle/Sprite.h"
#include "engine/scene/SceneObject.h"
#include "engine/scene/ObjectTemplate.h"
#include "game/assets/AssetbundleLoader.h"
#include "game/assets/AssetbundleLoader_Async.h"
#include "game/launch/Debug.h"

class SimpleLoader {
public:
    template <class T>
    static std::shared_ptr<T> Load(const std::string& path) {
        return AssetbundleLoader::LoadRes<T>(path);
    }

    template <class T>
    static engine::Task<std::shared_ptr<T>> Load_Async(std::string path) {
        std::shared_ptr<T> asset = co_await AssetbundleLoader_Async::LoadRes<T>(path);
        if (!asset) Debug::LogError("加载失败 " + engine::short_type_name<T>() + " 路径: " + path + ".文件不存在");
        co_return asset;
    }

    // A new scene object from the template at path + suffix, under parent; nothing without one.
    static engine::SceneObject* InstantiateSceneObject(const std::string& path, engine::SceneObject* parent,
                                                       const std::string& suffix);
    // The same, awaited, with the object-template suffix. A parent destroyed while the load
    // waited gets no child: the result is nothing.
    static engine::Task<engine::SceneObject*> InstantiateSceneObject_Async(std::string path,
                                                                           engine::SceneObject* parent);
    // A new copy of the sprite at path + suffix (not the loaded one), or nothing.
    static std::shared_ptr<engine::Sprite> InstantiateSprite(const std::string& path, const std::string& suffix);
    // Same as InstantiateSceneObject: it creates a scene object from a template.
    static engine::SceneObject* InstantiateMesh(const std::string& path, engine::SceneObject* parent,
                                                const std::string& suffix);
    // The whole text of a plain file in the downloaded or packaged bundle folder, or nothing.
    static std::optional<std::string> LoadText(const std::string& path);
};
