#pragma once
// Scene objects: a name, an active flag, a parent and children, a local position, the
// keep-across-scene-loads flag and a list of components. Objects are owned by their parent
// (roots by the Scene); destruction runs the hooks at once and frees memory at the end of the
// frame, so code iterating the scene never sees a dangling pointer.
#include <memory>
#include <typeinfo>
#include <string>
#include <string_view>
#include <vector>

#include "engine/scene/Ref.h"

namespace engine {

class Component;
class Scene;

struct Vec3 {
    float x = 0, y = 0, z = 0;
    bool operator==(const Vec3&) const = default;
};

class SceneObject : public Object {
public:
    ~SceneObject() override;

    const std::string& name() const { return m_name; }
    void set_name(std::string name) { m_name = std::move(name); }

    bool active_self() const { return m_active; }
    bool active_in_hierarchy() const;
    // Runs the enable or disable hooks of the components whose effective state changes.
    void set_active(bool active);

    SceneObject* parent() const { return m_parent; }
    std::vector<SceneObject*> children() const;
    std::size_t child_count() const { return m_children.size(); }
    // Moves the object under a new parent (nullptr: a root of the scene).
    void set_parent(SceneObject* parent);

    // The child at a "/"-separated path below this object ("root/btn_ok"), or nullptr.
    SceneObject* find(std::string_view path) const;
    // Names from the root down to this object, joined by "/".
    std::string path() const;

    Vec3 local_position;

    bool keep_across_scene_loads() const { return m_keep; }
    void set_keep_across_scene_loads(bool keep);

    // Components: created by type name through the registry, or by C++ type.
    Component* add_component(std::string_view type_name);
    template <class T, class... Args>
    T* add_component(Args&&... args) {
        auto component = std::make_unique<T>(std::forward<Args>(args)...);
        T* raw = component.get();
        attach(std::move(component), type_name_of<T>());
        return raw;
    }
    template <class T>
    T* get_component() const {
        for (auto& c : m_components)
            if (auto* t = dynamic_cast<T*>(c.get()); t && c_alive(c.get())) return t;
        return nullptr;
    }
    Component* get_component(std::string_view type_name) const;
    std::vector<Component*> components() const;

    bool is_destroyed() const { return m_destroyed; }
    Scene& scene() const { return *m_scene; }

    template <class T>
    static std::string type_name_of();

private:
    friend class Scene;
    friend class Component;
    friend struct SceneAccess;
    SceneObject(Scene& scene, std::string name);

    static bool c_alive(const Component* component);
    void attach(std::unique_ptr<Component> component, std::string type_name);

    Scene* m_scene;
    std::string m_name;
    bool m_active = true;
    bool m_keep = false;
    bool m_destroyed = false;
    bool m_building = false;  // built from a template, hooks not yet run
    SceneObject* m_parent = nullptr;
    std::vector<std::unique_ptr<SceneObject>> m_children;
    std::vector<std::unique_ptr<Component>> m_components;
};

std::string demangle(const char* mangled);

template <class T>
std::string SceneObject::type_name_of() {
    std::string name = demangle(typeid(T).name());
    auto colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

}  // namespace engine
