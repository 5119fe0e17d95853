// The sample game: the downloaded game code. One source, built once per version with
// SAMPLE_GAME_VERSION set; the two builds are signed and published as the packaged and the
// server's copy of "game.dll".
//
// The entry object "AppRes/Entry/GameEntry" carries SampleGame. When the launcher creates it,
// the game says which version runs, hands the loading screen back (LoadingEnd), shows that its
// resources come out of the bundles (a text, a sprite whose atlas is bound late), and then
// fetches its on-demand piece: an object template and a text from the on-demand set.
// Its lines go to the engine log directly, so they show while the gated log is off.
#include <memory>
#include <string>

#include "engine/async/Task.h"
#include "engine/bundle/Sprite.h"
#include "engine/bundle/SpriteAtlas.h"
#include "engine/bundle/TextResource.h"
#include "engine/core/Errors.h"
#include "engine/hot/ModuleContext.h"
#include "engine/log/Log.h"
#include "engine/scene/Component.h"
#include "engine/scene/Fields.h"
#include "engine/scene/Ref.h"
#include "game/assets/SimpleLoader.h"
#include "game/launch/Launcher.h"

#ifndef SAMPLE_GAME_VERSION
#error "SAMPLE_GAME_VERSION must be defined (1 or 2)"
#endif

namespace {

const std::string kVersion = std::to_string(SAMPLE_GAME_VERSION);
const std::string kPrefix = "sample game: ";

// Text assets end in a line feed; a log line should not.
std::string first_line(const std::string& text) { return text.substr(0, text.find_first_of("\r\n")); }

// A component of the on-demand template: says it arrived, and which note came with it.
class SampleReward : public engine::Component {
public:
    void deserialize(const engine::Fields& fields) override {
        fields.get("title", m_title);
        if (fields.has("note") && fields.raw().at("note").is_object()) {
            const auto& note = fields.raw().at("note");
            if (note.contains("$asset") && note.at("$asset").is_string())
                m_note_path = note.at("$asset").get<std::string>();
        }
    }
    void awake() override { engine::Log::info(kPrefix + "on-demand object \"" + m_title + "\" created"); }
    const std::string& note_path() const { return m_note_path; }

private:
    std::string m_title;
    std::string m_note_path;
};

class SampleGame : public engine::Component {
public:
    void deserialize(const engine::Fields& fields) override {
        fields.get("welcome", m_welcome);
        fields.get("sprite", m_sprite);
        fields.get("on_demand", m_on_demand);
    }

    void awake() override {
        engine::Log::info("sample game version " + kVersion + " running");
        // The game has taken over: the launcher's part is done.
        if (Launcher::instance) Launcher::instance->LoadingEnd();
        show_packaged_resources();
        if (!m_on_demand.empty()) m_loading = load_on_demand(engine::Ref<SampleGame>(this), m_on_demand);
    }

private:
    void show_packaged_resources() const {
        if (!m_welcome.empty()) {
            auto text = SimpleLoader::Load<engine::TextResource>(m_welcome);
            engine::Log::info(kPrefix +
                              (text ? "welcome text: " + first_line(text->text()) : "no text at " + m_welcome));
        }
        if (!m_sprite.empty()) {
            auto sprite = SimpleLoader::Load<engine::Sprite>(m_sprite);
            if (!sprite) {
                engine::Log::info(kPrefix + "no sprite at " + m_sprite);
                return;
            }
            // Asking for the atlas raises the atlas request that SpriteAltasMgr answers.
            auto atlas = sprite->atlas();
            engine::Log::info(
                kPrefix + "sprite " + sprite->name() + " " + std::to_string(sprite->width()) + "x" +
                std::to_string(sprite->height()) +
                (atlas ? ", atlas " + atlas->name() + " with " + std::to_string(atlas->sprite_count()) + " sprites"
                       : ", no atlas"));
        }
    }

    // Runs on after awake; `self` reads as absent once the entry object is gone.
    static engine::Task<> load_on_demand(engine::Ref<SampleGame> self, std::string path) {
        engine::Log::info(kPrefix + "fetching the on-demand object " + path);
        engine::SceneObject* object = co_await SimpleLoader::InstantiateSceneObject_Async(path, &self->game_object());
        if (!self) co_return;
        auto* reward = object ? object->get_component<SampleReward>() : nullptr;
        if (!reward) {
            engine::Log::info(kPrefix + "the on-demand object " + path + " is not available");
            co_return;
        }
        std::string note_path = reward->note_path();
        if (note_path.empty()) co_return;
        auto note = co_await SimpleLoader::Load_Async<engine::TextResource>(note_path);
        if (!self) co_return;
        engine::Log::info(kPrefix + (note ? "on-demand note: " + first_line(note->text()) : "no on-demand note"));
    }

    std::string m_welcome;
    std::string m_sprite;
    std::string m_on_demand;
    engine::Task<> m_loading;
};

}  // namespace

TORVA_MODULE_REGISTER(context) {
    // The ahead-of-time metadata this code was built against (HotDllMgr::AOTMetaAssemblyNames).
    context.require_metadata("corelib.dll");
    context.require_metadata("corelib.system.dll");
    context.require_metadata("corelib.system.core.dll");
    context.require_metadata("tasks.dll");
    context.add<SampleGame>("SampleGame");
    context.add<SampleReward>("SampleReward");
}
