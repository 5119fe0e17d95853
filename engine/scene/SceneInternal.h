#pragma once
// Internal state shared by Scene, SceneObject and Component (not part of the interface).
#include <functional>
#include <memory>
#include <vector>

#include "engine/core/ThreadCheck.h"
#include "engine/scene/Component.h"
#include "engine/scene/SceneObject.h"

namespace engine {

struct Scene::Impl {
    ThreadCheck thread{"Scene"};
    std::vector<std::unique_ptr<SceneObject>> roots;
    std::vector<std::unique_ptr<SceneObject>> dead_objects;
    std::vector<std::unique_ptr<Component>> dead_components;
    std::vector<InstantiationObserver> observers;
};

struct SceneAccess {
    static bool building(const SceneObject& o) { return o.m_building; }
    static bool& awoken(Component& c) { return c.m_awoken; }
    static bool& effective(Component& c) { return c.m_enabled_effective; }
    static SceneObject* object(Component& c) { return c.m_object; }
    static void set_building(SceneObject& o, bool b) { o.m_building = b; }
    static void mark_destroyed(SceneObject& o) {
        o.m_destroyed = true;
        o.mark_destroyed();
    }
    static void mark_destroyed(Component& c) {
        c.mark_destroyed();
        c.stop_all_steps_soft();
    }
    static void purge(Component& c) { c.purge_finished_steps(); }
    static bool& started(Component& c) { return c.m_started; }
    static void adopt(SceneObject& parent, std::unique_ptr<SceneObject> child) {
        child->m_parent = &parent;
        parent.m_children.push_back(std::move(child));
    }
    static std::vector<std::unique_ptr<SceneObject>>& children(SceneObject& o) { return o.m_children; }
    static std::vector<std::unique_ptr<Component>>& components(SceneObject& o) { return o.m_components; }
};

namespace scene_internal {
// Brings a component's enable state in line with its flags and its object's activity,
// running awake first when it has not run yet.
void refresh(Component& component);
// Runs refresh over every component of the subtree, parents first.
void refresh_subtree(SceneObject& object);
void collect_subtree(SceneObject& object, std::vector<SceneObject*>& out);
}  // namespace scene_internal

}  // namespace engine
