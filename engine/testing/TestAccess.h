#pragma once
// For tests only: puts the engine's process-wide state back between cases. The production
// headers keep these entry points private and befriend this one name, so no program reaches
// them through a public interface.
#include "engine/bundle/Bundle.h"
#include "engine/bundle/SpriteAtlases.h"
#include "engine/hot/HotRuntime.h"
#include "engine/scene/Scene.h"

namespace engine {

struct TestAccess {
    // No bundle key: every later open fails until one is set.
    static void forget_bundle_key() { Bundles::reset_for_tests(); }
    static void forget_atlas_handlers() { SpriteAtlases::reset_for_tests(); }
    // The hot runtime without metadata or modules (their libraries stay mapped).
    static void forget_hot_modules() { HotRuntime::instance().reset_for_tests(); }
    static void clear_after_first_scene_hooks() { Scene::clear_after_first_scene_hooks(); }
};

}  // namespace engine
