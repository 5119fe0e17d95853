#pragma once
// The loading screen drawn as text: what the scene shows of the Loading component (background,
// bar with its percentage, loading text, login root, agreement box) and the keys that press
// its buttons and flip its toggle. It reads the scene every frame and keeps nothing of it but a
// weak reference, so the game may destroy the screen at any time.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "engine/scene/Ref.h"

class Loading;

namespace engine {
class Scene;
}

namespace runner {

struct ScreenStatus {
    std::uint64_t frame = 0;
    double real_seconds = 0;
    double game_seconds = 0;
    float time_scale = 1;
    bool handed_over = false;
    double hand_over_seconds = 0;
    bool keyboard = true;
    std::string note;                   // what the last key did
    std::deque<std::string> log_lines;  // the newest last
};

class LoadingScreen {
public:
    // The first Loading component of the scene (depth-first from the roots), or none.
    void attach(engine::Scene& scene);
    bool attached() const { return m_loading.get() != nullptr; }

    // The screen as lines of text, without line ends; `columns` bounds their width.
    std::vector<std::string> render(const ScreenStatus& status, int columns) const;

    enum class KeyAction { None, Pressed, Quit };
    // Presses what the key stands for; `what` says what happened, for the status line.
    KeyAction press(char key, std::string& what);

private:
    engine::Ref<Loading> m_loading;
};

// Cuts a UTF-8 text to at most `columns` display columns (wide characters count two).
std::string fit_columns(const std::string& text, int columns);

}  // namespace runner
