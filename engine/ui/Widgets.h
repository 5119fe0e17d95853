#pragma once
// UI widgets as components: a text label, a filled image, a toggle and a button. Scenes create
// them by the names "TextLabel", "FilledImage", "Toggle" and "Button"; code finds them by path
// under a root object (root->find("root/btn_ok")->get_component<Button>()).
#include <functional>
#include <string>
#include <vector>

#include "engine/scene/Component.h"

namespace engine {

class TextLabel : public Component {
public:
    const std::string& text() const { return m_text; }
    void set_text(std::string text) { m_text = std::move(text); }
    void deserialize(const Fields& fields) override;

private:
    std::string m_text;
};

// An image drawn filled to a fraction of its rectangle.
class FilledImage : public Component {
public:
    float fill_amount() const { return m_fill; }
    // Kept within 0 and 1.
    void set_fill_amount(float fill);
    float rect_width() const { return m_width; }
    void set_rect_width(float width) { m_width = width; }
    void deserialize(const Fields& fields) override;

private:
    float m_fill = 0.0f;
    float m_width = 100.0f;
};

class Toggle : public Component {
public:
    using Listener = std::function<void(bool)>;
    bool is_on() const { return m_on; }
    // Raises the value-changed notification when the state changes, as a click would.
    void set_is_on(bool on);
    // A click: flips the state (when the toggle is active and enabled).
    void click();
    int add_listener(Listener listener);
    void remove_listener(int id);
    std::size_t listener_count() const { return m_listeners.size(); }
    void deserialize(const Fields& fields) override;

private:
    bool m_on = false;
    int m_next_id = 1;
    std::vector<std::pair<int, Listener>> m_listeners;
};

class Button : public Component {
public:
    using Listener = std::function<void()>;
    // A press: runs every click listener in the order added (when the button is active).
    void click();
    int add_listener(Listener listener);
    void remove_listener(int id);
    std::size_t listener_count() const { return m_listeners.size(); }

private:
    int m_next_id = 1;
    std::vector<std::pair<int, Listener>> m_listeners;
};

// Registers the widget types with the component registry.
void register_ui_components();

}  // namespace engine
