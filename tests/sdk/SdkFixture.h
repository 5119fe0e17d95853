#pragma once
// A running engine with the listener object "KWTorvaManager", an in-memory preferences store
// and a scripted host installed; the bridge starts clean for every test.
#include <memory>
#include <string>

#include "engine/java/JavaBridge.h"
#include "engine/prefs/Prefs.h"
#include "sdk/SdkMgr.h"
#include "sdk/SdkMono.h"
#include "support/EngineFixture.h"
#include "tests/sdk/FakeHost.h"

namespace testing_support {

class SdkTest : public EngineTest {
protected:
    SdkTest() {
        engine::JavaBridge::use(host);
        engine::Prefs::use(prefs);
        listener_object = scene().create_object("KWTorvaManager");
        listener = listener_object->add_component<SdkMono>();
    }
    ~SdkTest() override {
        engine::JavaBridge::use(nullptr);
        engine::Prefs::use(nullptr);
    }

    SdkMgr& sdk() { return SdkMgr::Instance(); }
    // Posts a callback message to the listener and runs the frame that delivers it.
    void deliver(const std::string& name, const std::string& text = "") {
        eng().messages().post({"KWTorvaManager", name, text});
        frames(1);
    }

    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    std::shared_ptr<engine::PreferencesStore> prefs{engine::make_memory_preferences()};
    engine::SceneObject* listener_object = nullptr;
    SdkMono* listener = nullptr;
};

}  // namespace testing_support
