#pragma once
// The scene: root objects, lookup by name, copies of templates, destruction, scene loads.
// Main thread only, its objects and components included (checked in debug builds); other
// threads reach the scene through callback messages (engine/core/MessageQueue.h).
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/scene/Component.h"
#include "engine/scene/SceneObject.h"
#include "engine/scene/ObjectTemplate.h"

namespace engine {

class Scene {
public:
    Scene();
    ~Scene();
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    // A new empty active object, a root when parent is nullptr.
    SceneObject* create_object(std::string name, SceneObject* parent = nullptr);

    // The first active-in-hierarchy object with that name, depth-first from the roots; nullptr.
    SceneObject* find_active(std::string_view name) const;

    // Copies a template under parent (nullptr: a root). All objects and components are built
    // and their fields set first; then awake and on_enable run, parents before children.
    // Tells every instantiation observer about each object created.
    SceneObject* instantiate(const ObjectTemplate& object_template, SceneObject* parent);
    SceneObject* instantiate(const nlohmann::json& tree, SceneObject* parent);

    // Destroys an object with its children and components: disable and destroy hooks now,
    // memory at the end of the frame. Destroying twice is harmless.
    void destroy(SceneObject* object);
    void destroy(Component* component);

    // Loads a scene file's objects ({"objects": [...]}) after destroying every root that is not
    // kept across scene loads. The first load marks the first scene as loaded (start hooks may
    // run from then on) and runs the after-first-scene hooks once.
    void load(const nlohmann::json& scene_file);
    void load_file(const std::string& path);
    bool first_scene_loaded() const { return m_first_scene_loaded; }

    // Static start-up hooks that run once, after the first scene's components were created and
    // before their first frame.
    static void add_after_first_scene_hook(std::function<void()> hook);

    using InstantiationObserver = std::function<void(SceneObject& object)>;
    void add_instantiation_observer(InstantiationObserver observer);

    std::vector<SceneObject*> roots() const;

    // Frame work: start hooks due, then update hooks of every active and enabled component.
    void update_components();
    // Frees objects and components destroyed during the frame.
    void collect_destroyed();

private:
    friend struct TestAccess;
    static void clear_after_first_scene_hooks();
    std::vector<SceneObject*> instantiate_all(const std::vector<const nlohmann::json*>& trees, SceneObject* parent);
    friend class SceneObject;
    friend class Component;
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    bool m_first_scene_loaded = false;
};

}  // namespace engine
