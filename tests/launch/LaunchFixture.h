#pragma once
// The launcher and its loading screen in the real first scene, on a hand-driven clock, with the
// desktop host answering from a profile the test writes. The version check is switched off
// (isVersion false), so a start runs from the privacy answer to the entry object without a
// network; the packaged folder holds only the manifest and the entry template.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/bundle/Bundle.h"
#include "engine/bundle/BundleManifest.h"
#include "engine/bundle/BundleWriter.h"
#include "engine/fs/Files.h"
#include "engine/java/JavaBridge.h"
#include "engine/prefs/Prefs.h"
#include "engine/scene/ObjectTemplate.h"
#include "game/GameComponents.h"
#include "game/assets/AssetbundleLoader.h"
#include "game/hot/HotDllMgr.h"
#include "game/launch/ConsoleToScreen.h"
#include "game/launch/Debug.h"
#include "game/launch/DownloadConfig.h"
#include "game/launch/GameDefine.h"
#include "game/launch/Launcher.h"
#include "game/launch/Loading.h"
#include "game/update/VersionMgr.h"
#include "host/HostFactory.h"
#include "host/HostProfile.h"
#include "host/RecordingHost.h"
#include "sdk/SdkMgr.h"
#include "support/EngineFixture.h"
#include "support/TestPaths.h"

namespace launch_tests {

// One report as the host received it.
struct Report {
    std::string event;
    bool core = false;
    nlohmann::json params;  // [{"paramName":..,"paramValue":..}, ...]

    // The value of one parameter, or null.
    nlohmann::json value(const std::string& name) const {
        for (const auto& p : params)
            if (p.value("paramName", "") == name) return p.at("paramValue");
        return nullptr;
    }
};

class LaunchTest : public testing_support::EngineTest {
protected:
    LaunchTest() {
        Debug::EnableLog = true;
        engine::Prefs::use(engine::make_memory_preferences());
        eng().app().packaged_data_path = dir.str() + "/packaged";
        DownloadConfig::downLoadPath = dir.str() + "/data";
        engine::files::create_directories(DownloadConfig::downLoadPath);
        GameDefine::isVersion = false;
        write_packaged_entry();
        RegisterGameComponents();
    }
    ~LaunchTest() override {
        m_engine.reset();
        engine::JavaBridge::use(nullptr);
        engine::Prefs::use(nullptr);
    }

    void write_packaged_entry() const {
        const std::string folder = dir.str() + "/packaged/Android";
        engine::files::create_directories(folder + "/appres/entry");
        engine::BundleWriter manifest;
        manifest.add_manifest(
            engine::BundleManifest(std::vector<engine::BundleManifest::Entry>{{"appres/entry/gameentry.tpl", {}}}));
        manifest.write(folder + "/Android", GameDefine::key());
        engine::BundleWriter entry;
        entry.add_object_template(
            engine::ObjectTemplate("GameEntry", {{"name", "GameEntry"}, {"children", {{{"name", "Panel"}}}}}));
        entry.write(folder + "/appres/entry/gameentry.tpl", GameDefine::key());
    }

    // A fresh engine and process state, for tables of starts inside one test (the gated log
    // and a fixed time stay as the test set them).
    void restart() {
        m_engine.reset();
        SystemTestAccess::Reset<SdkMgr>();
        SystemTestAccess::Reset<GameDefine>();
        SystemTestAccess::Reset<VersionMgr>();
        SystemTestAccess::Reset<DownloadConfig>();
        SystemTestAccess::Reset<AssetbundleLoader>();
        SystemTestAccess::Reset<HotDllMgr>();
        engine::TestAccess::forget_hot_modules();
        engine::TestAccess::forget_bundle_key();
        Launcher::instance = nullptr;
        GameDefine::isVersion = false;
        DownloadConfig::downLoadPath = dir.str() + "/data";
        engine::EngineOptions options;
        options.time_source = m_time;
        options.pacing = engine::Pacing::Unpaced;
        m_engine = std::make_unique<engine::Engine>(std::move(options));
        eng().app().packaged_data_path = dir.str() + "/packaged";
    }

    // Installs the desktop host with this profile (JSON text) and loads the first scene.
    void start(const std::string& profile) {
        install_host(profile);
        scene().load_file(std::string(TORVA_SOURCE_DIR) + "/app/scenes/first_scene.json");
    }
    void install_host(const std::string& profile) {
        const std::string file = dir.write("host-profile-" + std::to_string(++m_profiles) + ".json", profile);
        engine::JavaBridge::use(host::make_desktop_host(host::HostProfile::load(file)));
    }
    host::RecordingHost& host() { return host::recorder_of(engine::JavaBridge::current()); }

    // Real seconds of 60 Hz frames.
    void run_for(double seconds) { frames(static_cast<int>(seconds * 60.0 + 0.5)); }

    void post(const std::string& name, const std::string& text = "") {
        eng().messages().post({"KWTorvaManager", name, text});
    }

    // Every report in the order the host got them.
    std::vector<Report> reports() {
        std::vector<Report> out;
        for (const auto& call : host().calls()) {
            if (call.method != "reportData" && call.method != "reportCoreData") continue;
            auto payload = nlohmann::json::parse(std::get<std::string>(call.args.at(0)));
            out.push_back(
                {payload.at("eventName").get<std::string>(), call.method == "reportCoreData", payload.at("params")});
        }
        return out;
    }
    std::vector<Report> reports_of(const std::string& event) {
        std::vector<Report> out;
        for (auto& r : reports())
            if (r.event == event) out.push_back(r);
        return out;
    }
    std::vector<std::string> report_names() {
        std::vector<std::string> out;
        for (auto& r : reports()) out.push_back(r.event + (r.core ? " (core)" : ""));
        return out;
    }
    std::size_t calls_of(const std::string& method) { return host().calls_of(method).size(); }

    Loading& loading() {
        auto* object = scene().find_active("Main")->find("Canvas/Loading");
        return *object->get_component<Loading>();
    }
    engine::SceneObject* entry() {
        auto* main = scene().find_active("Main");
        return main ? main->find("GameEntry") : nullptr;
    }

    testing_support::TempDir dir;
    int m_profiles = 0;
};

}  // namespace launch_tests
