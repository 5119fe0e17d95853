#pragma once
// Internal state shared by Scene, GameObject and Component (not part of the interface).
#include <functional>
#include <memory>
#include <vector>

#include "engine/scene/Component.h"
#include "engine/scene/GameObject.h"

namespace engine {

struct Scene::Impl {
    std::vector<std::unique_ptr<GameObject>> roots;
    std::vector<std::unique_ptr<GameObject>> dead_objects;
    std::vector<std::unique_ptr<Component>> dead_components;
    std::vector<InstantiationObserver> observers;
};

struct SceneAccess {
    static bool building(const GameObject& o) { return o.m_building; }
    static bool& awoken(Component& c) { return c.m_awoken; }
    static bool& effective(Component& c) { return c.m_enabled_effective; }
    static GameObject* object(Component& c) { return c.m_object; }
    static void set_building(GameObject& o, bool b) { o.m_building = b; }
    static void mark_destroyed(GameObject& o) { o.m_destroyed = true; o.mark_destroyed(); }
    static void mark_destroyed(Component& c) { c.mark_destroyed(); c.stop_all_steps_soft(); }
    static void purge(Component& c) { c.purge_finished_steps(); }
    static bool& started(Component& c) { return c.m_started; }
    static void adopt(GameObject& parent, std::unique_ptr<GameObject> child) {
        child->m_parent = &parent;
        parent.m_children.push_back(std::move(child));
    }
    static std::vector<std::unique_ptr<GameObject>>& children(GameObject& o) { return o.m_children; }
    static std::vector<std::unique_ptr<Component>>& components(GameObject& o) { return o.m_components; }
};

namespace scene_internal {
// Brings a component's enable state in line with its flags and its object's activity,
// running awake first when it has not run yet.
void refresh(Component& component);
// Runs refresh over every component of the subtree, parents first.
void refresh_subtree(GameObject& object);
void collect_subtree(GameObject& object, std::vector<GameObject*>& out);
}  // namespace scene_internal

}  // namespace engine
