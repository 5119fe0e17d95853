/*
 * Keeps the object tree consistent: an object sits in one owning list, its parent's children or
 * the scene's roots, and activity is worked out by walking up the parent pointers. Switching,
 * moving or attaching ends in a refresh, which brings the components' enable state in line with
 * the tree. Destroyed objects and components may still be in the lists, so lookups by name or type
 * skip them.
 */
#include "engine/scene/SceneObject.h"

#include "engine/core/Errors.h"
#include "engine/scene/Component.h"
#include "engine/scene/ComponentRegistry.h"
#include "engine/scene/Scene.h"
#include "engine/scene/SceneInternal.h"

namespace engine {

SceneObject::SceneObject(Scene& scene, std::string name) : m_scene(&scene), m_name(std::move(name)) {}

SceneObject::~SceneObject() = default;

bool SceneObject::active_in_hierarchy() const {
    if (m_destroyed || !m_active) return false;
    return !m_parent || m_parent->active_in_hierarchy();
}

void SceneObject::set_active(bool active) {
    if (m_active == active) return;
    m_active = active;
    scene_internal::refresh_subtree(*this);
}

std::vector<SceneObject*> SceneObject::children() const {
    std::vector<SceneObject*> out;
    out.reserve(m_children.size());
    for (auto& child : m_children) out.push_back(child.get());
    return out;
}

void SceneObject::set_parent(SceneObject* parent) {
    if (parent == m_parent) return;
    // The walk starts at the new parent itself, so an object can't become its own parent either.
    // It runs before anything changes, so a refused move leaves the tree as it was.
    for (auto* p = parent; p; p = p->m_parent)
        if (p == this) throw std::invalid_argument("cannot make an object a child of its own subtree");
    // m_parent selects the owning list, so this must be read before m_parent is overwritten.
    auto& old_list = m_parent ? m_parent->m_children : m_scene->m_impl->roots;
    std::unique_ptr<SceneObject> self;
    for (auto it = old_list.begin(); it != old_list.end(); ++it) {
        if (it->get() == this) {
            // Ownership is taken out of the slot first; erasing a slot that still owned the object
            // would delete it.
            self = std::move(*it);
            old_list.erase(it);
            break;
        }
    }
    if (!self) throw std::logic_error("object " + m_name + " is not in its scene");
    m_parent = parent;
    auto& new_list = parent ? parent->m_children : m_scene->m_impl->roots;
    new_list.push_back(std::move(self));
    // The new ancestors may change the effective activity: an active object moved under an
    // inactive one becomes inactive in the hierarchy.
    scene_internal::refresh_subtree(*this);
}

// Takes one path part per turn. Empty parts are skipped, so "a//b" finds the same child as "a/b",
// and an empty path gives this object.
SceneObject* SceneObject::find(std::string_view path) const {
    const SceneObject* current = this;
    while (!path.empty()) {
        auto slash = path.find('/');
        auto part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (part.empty()) continue;
        const SceneObject* next = nullptr;
        for (auto& child : current->m_children)
            if (!child->m_destroyed && child->m_name == part) {
                next = child.get();
                break;
            }
        if (!next) return nullptr;
        current = next;
    }
    return const_cast<SceneObject*>(current);
}

std::string SceneObject::path() const { return m_parent ? m_parent->path() + "/" + m_name : m_name; }

void SceneObject::set_keep_across_scene_loads(bool keep) { m_keep = keep; }

Component* SceneObject::add_component(std::string_view type_name) {
    auto component = ComponentRegistry::instance().create(type_name);
    Component* raw = component.get();
    attach(std::move(component), std::string(type_name));
    return raw;
}

Component* SceneObject::get_component(std::string_view type_name) const {
    for (auto& c : m_components)
        if (c->type_name() == type_name && c->is_alive()) return c.get();
    return nullptr;
}

std::vector<Component*> SceneObject::components() const {
    std::vector<Component*> out;
    for (auto& c : m_components)
        if (c->is_alive()) out.push_back(c.get());
    return out;
}

bool SceneObject::c_alive(const Component* component) { return component->is_alive(); }

void SceneObject::attach(std::unique_ptr<Component> component, std::string type_name) {
    if (m_destroyed) throw std::logic_error("cannot add a component to destroyed object " + m_name);
    component->m_object = this;
    component->m_type_name = std::move(type_name);
    // The pointer is moved into the list next, so the reference for the refresh is taken
    // beforehand.
    Component& ref = *component;
    m_components.push_back(std::move(component));
    scene_internal::refresh(ref);
}

}  // namespace engine
