/*
 * Draws the state of a scene's Loading component as lines of text and turns keys into clicks on
 * its widgets. attach() searches the scene and keeps a reference; render() and press() fetch the
 * component through it on every call, so both work when there is none. Each line that render()
 * makes passes through fit_columns(), which measures UTF-8 text with decode() and display_width().
 * Until attach() has found a component, q is the one key with an effect.
 */
#include "app/runner/LoadingScreen.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <functional>

#include "engine/scene/SceneObject.h"
#include "engine/scene/Scene.h"
#include "engine/ui/Widgets.h"
#include "game/launch/Loading.h"

namespace runner {

namespace {

constexpr int kBarWidth = 40;
// Lines up continuation lines with the text that follows the row labels.
constexpr const char* kIndent = "              ";

// A null reference counts as hidden, so callers need no check of their own. An object that is
// itself active but sits under an inactive parent is hidden too.
bool shown(const engine::Ref<engine::SceneObject>& object) {
    const engine::SceneObject* o = object.get();
    return o && o->active_in_hierarchy();
}

// The control at `path` under `root` when it has a component of type T.
template <class T>
T* control(const engine::Ref<engine::SceneObject>& root, const char* path) {
    // Null comes back alike for a missing root, a missing path and a missing component, so a
    // caller has one case to handle.
    engine::SceneObject* r = root.get();
    if (!r) return nullptr;
    engine::SceneObject* found = r->find(path);
    return found ? found->get_component<T>() : nullptr;
}

// Null is accepted, so the result of control() can be passed straight in.
template <class T>
bool usable(const T* widget) {
    return widget && widget->is_active_and_enabled();
}

// Looks at the object before its children and takes children in order, so the outermost match on a
// branch wins. A destroyed object is skipped with its whole subtree.
Loading* find_loading(engine::SceneObject& object) {
    if (object.is_destroyed()) return nullptr;
    if (auto* loading = object.get_component<Loading>()) return loading;
    for (auto* child : object.children())
        if (auto* loading = find_loading(*child)) return loading;
    return nullptr;
}

std::string seconds_text(double seconds) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2f s", seconds);
    return buffer;
}

std::string bar_text(float fill) {
    // Adding a half before floor rounds to the nearest cell: 0.33 gives 13.2, then 13.7, so 13 of
    // 40 cells. The clamps keep both string lengths below from going negative when the fill lies
    // outside 0 to 1.
    int filled = static_cast<int>(std::floor(fill * kBarWidth + 0.5f));
    if (filled < 0) filled = 0;
    if (filled > kBarWidth) filled = kBarWidth;
    return "[" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(kBarWidth - filled), '.') + "]";
}

// Length of the UTF-8 sequence starting with `lead`, and the code point it encodes.
std::size_t decode(const std::string& text, std::size_t at, char32_t& code) {
    // For the bytes E4 B8 AD the lead gives length 3 and the mask 0x0F leaves 4; adding six bits
    // from each of the next two bytes gives 0x4E2D.
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 1;
    // A sequence cut off by the end of the text is taken as a single byte, which keeps the loop
    // below inside the string. The length is at least 1, so callers always move forward.
    if (at + length > text.size()) length = 1;
    code = length == 1 ? lead : static_cast<char32_t>(lead & (0x7F >> length));
    for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    return length;
}

int display_width(char32_t code) {
    if (code < 0x20 || code == 0x7F) return 0;
    // Characters in these ranges fill two terminal cells; U+4E2D, for example, lies between 0x2E80
    // and 0xA4CF.
    const bool wide = (code >= 0x1100 && code <= 0x115F) || (code >= 0x2E80 && code <= 0xA4CF) ||
                      (code >= 0xAC00 && code <= 0xD7A3) || (code >= 0xF900 && code <= 0xFAFF) ||
                      (code >= 0xFE30 && code <= 0xFE4F) || (code >= 0xFF00 && code <= 0xFF60) ||
                      (code >= 0xFFE0 && code <= 0xFFE6) || (code >= 0x20000 && code <= 0x3FFFD);
    return wide ? 2 : 1;
}

}  // namespace

std::string fit_columns(const std::string& text, int columns) {
    std::string out;
    int used = 0;
    for (std::size_t at = 0; at < text.size();) {
        char32_t code = 0;
        const std::size_t length = decode(text, at, code);
        const int width = display_width(code);
        if (width == 0) {  // control characters would move the cursor
            at += length;
            continue;
        }
        // Stops at the first character that does not fit, even if a narrower one follows: "a中b" in
        // 2 columns gives "a", since 1 + 2 exceeds 2. A character is never split.
        if (used + width > columns) break;
        out.append(text, at, length);
        used += width;
        at += length;
    }
    return out;
}

void LoadingScreen::attach(engine::Scene& scene) {
    // Cleared first, so a scene without a Loading component does not leave the previous one
    // attached.
    m_loading = nullptr;
    for (auto* root : scene.roots()) {
        if (Loading* loading = find_loading(*root)) {
            m_loading = loading;
            return;
        }
    }
}

std::vector<std::string> LoadingScreen::render(const ScreenStatus& status, int columns) const {
    std::vector<std::string> lines;
    // Every line goes through here, so none can be wider than `columns`, whatever the labels,
    // notes or log lines contain.
    auto add = [&](std::string line) { lines.push_back(fit_columns(line, columns)); };
    const std::string rule(static_cast<std::size_t>(std::min(columns, 72)), '-');

    char header[160];
    std::snprintf(header, sizeof header, " game-runner   frame %llu   real %s   game %s   time scale %g",
                  static_cast<unsigned long long>(status.frame), seconds_text(status.real_seconds).c_str(),
                  seconds_text(status.game_seconds).c_str(), static_cast<double>(status.time_scale));
    add(header);
    add(rule);

    const Loading* loading = m_loading.get();
    // A component that is absent or inactive gives a single line; the game state, log and key help
    // below are still drawn.
    if (!loading || !loading->game_object().active_in_hierarchy()) {
        add(" Loading      (not shown)");
    } else {
        add(std::string(" Background   ") + (shown(loading->Type1) ? "[x]" : "[ ]") + " Type1   " +
            (shown(loading->Type2) ? "[x]" : "[ ]") + " Type2");

        if (shown(loading->bar_root)) {
            const auto* slider = loading->slider_Progress.get();
            const auto* percent = loading->lbl_Loading.get();
            add(" Progress     " + bar_text(slider ? slider->fill_amount() : 0.0f) + "  " +
                (percent ? percent->text() : std::string("?")));
            const auto* dots = loading->LoadingDes.get();
            if (dots) add(kIndent + dots->text());
        } else {
            add(" Progress     (hidden)");
        }

        if (shown(loading->wx_root)) {
            auto* toggle = control<engine::Toggle>(loading->wx_root, "Image/read_toggle");
            add(" Login        [w] WeChat login");
            add(std::string(kIndent) + "[t] " + (toggle && toggle->is_on() ? "[x]" : "[ ]") +
                " I have read and agree to the user agreement and the privacy policy");
            add(std::string(kIndent) + "[u] user agreement   [p] privacy policy" +
                (shown(loading->Des_Img) ? "   (channel notice shown)" : ""));
        }

        if (shown(loading->agreement)) {
            add(" +--------------------------------------------------------+");
            add(" | Please read and agree to the terms before logging in.  |");
            add(" |   [u] user agreement        [p] privacy policy         |");
            add(" |   [y] OK                    [n] No                     |");
            add(" +--------------------------------------------------------+");
        }

        if (shown(loading->error)) add(" Error        the error panel is shown");
    }

    add(rule);
    if (status.handed_over) add(" Game         handed over to the game at " + seconds_text(status.hand_over_seconds));
    else add(" Game         starting");
    if (!status.note.empty()) add(" Last key     " + status.note);
    for (const auto& line : status.log_lines) add(" | " + line);
    add(status.keyboard ? " [q] quit" : " (no keyboard: Ctrl-C quits)");
    return lines;
}

// Sets `what` only when the key had an effect; with None it is left as it was.
LoadingScreen::KeyAction LoadingScreen::press(char key, std::string& what) {
    key = static_cast<char>(std::tolower(static_cast<unsigned char>(key)));
    // Handled before the component is looked up, so quitting works without a loading screen.
    if (key == 'q') {
        what = "quit";
        return KeyAction::Quit;
    }
    Loading* loading = m_loading.get();
    if (!loading) return KeyAction::None;
    // While the agreement box is shown, u and p go to its buttons instead of those under the login
    // root.
    const bool box = shown(loading->agreement);
    auto click = [&](engine::Button* button, const char* name) {
        // A key does nothing when its button is missing, inactive or disabled, so it cannot press
        // what the screen does not offer.
        if (!usable(button)) return KeyAction::None;
        what = name;
        button->click();
        return KeyAction::Pressed;
    };
    switch (key) {
        case 'w':
            return click(control<engine::Button>(loading->wx_root, "wx_btn"), "WeChat login");
        case 't': {
            auto* toggle = control<engine::Toggle>(loading->wx_root, "Image/read_toggle");
            if (!usable(toggle)) return KeyAction::None;
            toggle->click();
            // Read after the click, so the text names the new state.
            what = toggle->is_on() ? "agreement toggle on" : "agreement toggle off";
            return KeyAction::Pressed;
        }
        case 'u':
            return box ? click(control<engine::Button>(loading->agreement, "root/btn_user"), "user agreement")
                       : click(control<engine::Button>(loading->wx_root, "Image/des/btn_user"), "user agreement");
        case 'p':
            return box ? click(control<engine::Button>(loading->agreement, "root/btn_privacy"), "privacy policy")
                       : click(control<engine::Button>(loading->wx_root, "Image/des/btn_privacy"), "privacy policy");
        case 'y':
            return click(control<engine::Button>(loading->agreement, "root/btn_ok"), "agreement OK");
        case 'n':
            return click(control<engine::Button>(loading->agreement, "root/btn_no"), "agreement No");
        default:
            return KeyAction::None;
    }
}

}  // namespace runner
