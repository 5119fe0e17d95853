/*
 * Runs a component's step coroutines, its operations called by name, and the switching of its
 * enable hooks. start_steps keeps each unfinished coroutine frame in m_steps with a life token;
 * finished frames are purged, and the rest are destroyed with the component. refresh compares the
 * wanted state with the recorded one, so awake, on_enable and on_disable run only on a change. It
 * does nothing while an object is still being built, which lets Scene set everything up before the
 * first hook.
 */
#include "engine/scene/Component.h"

#include <coroutine>

#include "engine/async/Scheduler.h"
#include "engine/async/Steps.h"
#include "engine/core/Engine.h"
#include "engine/core/Errors.h"
#include "engine/log/Log.h"
#include "engine/scene/Scene.h"
#include "engine/scene/SceneInternal.h"

namespace engine {

Component::~Component() { stop_all_steps(); }

void Component::stop_all_steps() {
    // Drop the life tokens first so no waiter resumes a frame that is about to go.
    for (auto& running : m_steps) running.life.reset();
    for (auto& running : m_steps)
        if (running.handle) running.handle.destroy();
    m_steps.clear();
}

// The handles stay in m_steps because a coroutine frame that is still running must not be
// destroyed; ~Component frees them later through stop_all_steps.
void Component::stop_all_steps_soft() {
    // Destroyed during a frame: nothing more resumes, frames are freed with the component.
    for (auto& running : m_steps) running.life.reset();
    m_life.reset();
}

void Component::purge_finished_steps() {
    std::erase_if(m_steps, [](RunningSteps& running) {
        if (running.handle && running.handle.done()) {
            running.handle.destroy();
            return true;
        }
        return false;
    });
}

void Component::set_enabled(bool enabled) {
    if (m_enabled == enabled) return;
    m_enabled = enabled;
    scene_internal::refresh(*this);
}

bool Component::is_active_and_enabled() const {
    return is_alive() && m_enabled && m_object && m_object->active_in_hierarchy();
}

void Component::expose(std::string name, std::function<void()> operation) {
    m_operations[std::move(name)] = std::move(operation);
}

void Component::expose_message(std::string name, std::function<void(const std::string&)> handler) {
    m_messages[std::move(name)] = std::move(handler);
}

bool Component::invoke_operation(std::string_view name) {
    auto it = m_operations.find(name);
    if (it == m_operations.end()) return false;
    auto operation = it->second;  // the operation may replace itself
    operation();
    return true;
}

bool Component::deliver_message(std::string_view name, const std::string& text) {
    auto it = m_messages.find(name);
    if (it == m_messages.end()) return false;
    // Copied because the handler may call expose_message for its own name while it runs.
    auto handler = it->second;
    handler(text);
    return true;
}

void Component::invoke(std::string name, double seconds) {
    Ref<Component> self(this);
    Scheduler::current().call_later_game(
        seconds,
        [self, name] {
            Component* component = self.get();
            if (!component) return;
            if (!component->invoke_operation(name))
                Log::error("Trying to invoke method: " + component->type_name() + "." + name + " couldn't be called.");
        },
        m_life);
}

void Component::start_steps(Steps steps) {
    if (!steps.valid() || !is_alive()) return;
    auto handle = steps.release();
    auto life = std::make_shared<char>(0);
    handle.promise().m_life = life;
    handle.promise().m_root = true;
    handle.resume();  // the first part runs inside this call
    if (handle.done()) {
        handle.destroy();
        return;
    }
    if (!is_alive()) {  // the first part destroyed this component
        life.reset();
        handle.destroy();
        return;
    }
    m_steps.push_back({handle, std::move(life)});
}

namespace scene_internal {

void refresh(Component& component) {
    SceneObject* owner = SceneAccess::object(component);
    if (!component.is_alive() || !owner) return;
    SceneObject& object = *owner;
    // Building a template calls set_enabled, which lands here; the hooks wait until
    // refresh_subtree runs on the finished tree.
    if (SceneAccess::building(object)) return;
    const bool active = object.active_in_hierarchy();
    if (active && !SceneAccess::awoken(component)) {
        // Set before the call, so a set_enabled inside awake re-enters refresh without running
        // awake again.
        SceneAccess::awoken(component) = true;
        run_guarded("", [&] { component.awake(); });
        if (!component.is_alive()) return;
    }
    // enabled() is read after awake, so a component that disables itself there gets no on_enable.
    // One that begins with enabled false in an active object is still awoken; a later
    // set_enabled(true) makes effective true while was is false, and on_enable runs.
    const bool effective = active && component.enabled() && SceneAccess::awoken(component);
    bool& was = SceneAccess::effective(component);
    if (effective && !was) {
        was = true;
        run_guarded("", [&] { component.on_enable(); });
    } else if (!effective && was) {
        was = false;
        run_guarded("", [&] { component.on_disable(); });
    }
}

void refresh_subtree(SceneObject& object) {
    for (auto* component : object.components()) refresh(*component);
    for (auto* child : object.children()) refresh_subtree(*child);
}

// Parents come before their children, an order that Scene::destroy walks backwards.
void collect_subtree(SceneObject& object, std::vector<SceneObject*>& out) {
    out.push_back(&object);
    for (auto* child : object.children()) collect_subtree(*child, out);
}

}  // namespace scene_internal

}  // namespace engine
