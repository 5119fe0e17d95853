#pragma once
// Components: behaviour attached to a scene object. The engine drives them through hooks:
//   awake      once, when the component is created (after its fields are set from a template)
//   on_enable  each time it becomes enabled and its object active in the hierarchy
//   start      once, before its first update, and never before the first scene has loaded
//   update     every frame while enabled and active
//   on_disable each time it stops being enabled-and-active (also before destruction)
//   on_destroy once, when it or its object is destroyed
// An exception escaping a hook is written to the engine log at error severity; the loop goes on.
#include <coroutine>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/scene/SceneObject.h"
#include "engine/scene/Ref.h"

namespace engine {

class Fields;
class Steps;

class Component : public Object {
public:
    Component() = default;
    ~Component() override;

    SceneObject& game_object() const { return *m_object; }
    const std::string& type_name() const { return m_type_name; }

    bool enabled() const { return m_enabled; }
    void set_enabled(bool enabled);
    // Enabled and its object active in the hierarchy.
    bool is_active_and_enabled() const;

    virtual void awake() {}
    virtual void on_enable() {}
    virtual void start() {}
    virtual void update() {}
    virtual void on_disable() {}
    virtual void on_destroy() {}

    // Sets the component's fields from a template or scene file (by member name).
    virtual void deserialize(const Fields& fields) { (void)fields; }

    // Operations callable by name (delayed invocation, callback messages).
    void expose(std::string name, std::function<void()> operation);
    // Callback-message handlers: a named operation taking one text.
    void expose_message(std::string name, std::function<void(const std::string&)> handler);
    // Runs the named operation now; false when there is none.
    bool invoke_operation(std::string_view name);
    // Delivers a callback message; false when the component has no handler for it.
    bool deliver_message(std::string_view name, const std::string& text);
    // Runs the named operation after `seconds` of game time (never when destroyed before then).
    void invoke(std::string name, double seconds);

    // Starts a step sequence on this component: its first part runs now, inside this call;
    // then it is resumed once per frame when its wait is over, and stopped when this component
    // is destroyed.
    void start_steps(Steps steps);

private:
    friend class SceneObject;
    friend class Scene;
    friend struct SceneAccess;
    struct RunningSteps {
        std::coroutine_handle<> handle;
        std::shared_ptr<void> life;
    };
    void purge_finished_steps();
    void stop_all_steps();
    void stop_all_steps_soft();
    SceneObject* m_object = nullptr;
    std::string m_type_name;
    bool m_enabled = true;
    bool m_awoken = false;
    bool m_started = false;
    bool m_enabled_effective = false;  // whether on_enable ran without a matching on_disable
    std::map<std::string, std::function<void()>, std::less<>> m_operations;
    std::map<std::string, std::function<void(const std::string&)>, std::less<>> m_messages;
    std::vector<RunningSteps> m_steps;
    std::shared_ptr<void> m_life = std::make_shared<char>(0);  // watched by delayed calls
};

}  // namespace engine
