/*
 * Holds the widgets' state and passes clicks on to listeners. A click counts only while the
 * component is active and enabled; a toggle then goes through set_is_on, so clicks and code
 * changes notify alike.
 */
#include "engine/ui/Widgets.h"

#include <algorithm>

#include "engine/scene/ComponentRegistry.h"
#include "engine/scene/Fields.h"

namespace engine {

void TextLabel::deserialize(const Fields& fields) { fields.get("text", m_text); }

void FilledImage::set_fill_amount(float fill) { m_fill = std::clamp(fill, 0.0f, 1.0f); }

void FilledImage::deserialize(const Fields& fields) {
    float fill = m_fill;
    fields.get("fill_amount", fill);
    // Loaded values pass through the setter's clamp: 1.5 is stored as 1.
    set_fill_amount(fill);
    fields.get("width", m_width);
}

void Toggle::set_is_on(bool on) {
    if (m_on == on) return;
    // The state is stored before the listeners run, so they read the new value, and setting the
    // same value again from inside one ends at the check above.
    m_on = on;
    auto listeners = m_listeners;  // a listener may add or remove listeners
    for (auto& [id, listener] : listeners) listener(on);
}

void Toggle::click() {
    if (!is_active_and_enabled()) return;
    set_is_on(!m_on);
}

int Toggle::add_listener(Listener listener) {
    m_listeners.emplace_back(m_next_id, std::move(listener));
    return m_next_id++;
}

void Toggle::remove_listener(int id) {
    std::erase_if(m_listeners, [id](const auto& entry) { return entry.first == id; });
}

// Writes the state directly, so loading a toggle notifies no listener.
void Toggle::deserialize(const Fields& fields) { fields.get("is_on", m_on); }

void Button::click() {
    if (!is_active_and_enabled()) return;
    // The copy fixes who hears this press: a listener removed by an earlier one still runs, and
    // one added waits for the next press.
    auto listeners = m_listeners;
    for (auto& [id, listener] : listeners) listener();
}

int Button::add_listener(Listener listener) {
    m_listeners.emplace_back(m_next_id, std::move(listener));
    return m_next_id++;
}

void Button::remove_listener(int id) {
    std::erase_if(m_listeners, [id](const auto& entry) { return entry.first == id; });
}

void register_ui_components() {
    auto& registry = ComponentRegistry::instance();
    registry.add<TextLabel>("TextLabel");
    registry.add<FilledImage>("FilledImage");
    registry.add<Toggle>("Toggle");
    registry.add<Button>("Button");
}

}  // namespace engine
