#pragma once
// A cold start's resource update against real servers on 127.0.0.1: the development server
// (version check, and static files with fault switches) and nginx (the resource server). The
// fixture publishes resource folders with "publish lists", points the client's folders at a
// temporary tree and drives the engine frame by frame with a bound on every wait.
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/java/JavaBridge.h"
#include "engine/prefs/Prefs.h"
#include "game/launch/Debug.h"
#include "game/launch/DeploymentSettings.h"
#include "game/launch/DownloadConfig.h"
#include "game/launch/GameDefine.h"
#include "game/launch/Launcher.h"
#include "game/net/NetUrl.h"
#include "game/update/VersionMgr.h"
#include "host/HostFactory.h"
#include "host/HostProfile.h"
#include "sdk/SdkMgr.h"
#include "sdk/SdkMono.h"
#include "support/EngineFixture.h"
#include "support/TestPaths.h"
#include "tests/update/Processes.h"

namespace update_tests {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;  // path -> content

class UpdateFlow : public testing_support::EngineTest {
protected:
    UpdateFlow() {
        Debug::EnableLog = true;
        engine::Prefs::use(prefs);
        write(
            profile_path(),
            R"({"privacy": {"answer": "none"}, "client_info": {"version_name": "1.2.0", "channel_name": "dev", "platform": "android"},
            "device_id": "dev ice+7", "ngister_secret": "ng-secret",
            "cipher_key": "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"})");
        write(settings_path(), R"({"request_salt": " qwerty"})");
        engine::JavaBridge::use(host::make_desktop_host(host::HostProfile::load(profile_path())));
        DownloadConfig::downLoadPath = path("data");
        eng().app().packaged_data_path = path("packaged");
        fs::create_directories(path("data"));
    }
    ~UpdateFlow() override {
        mgr.reset();
        launcher.reset();
        engine::JavaBridge::use(nullptr);
        engine::Prefs::use(nullptr);
    }

    std::string path(const std::string& relative) const { return (root.path() / relative).string(); }
    std::string profile_path() const { return path("host-profile.json"); }
    std::string settings_path() const { return path("settings.json"); }
    static void write(const std::string& file, const std::string& text) {
        fs::create_directories(fs::path(file).parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    }
    static std::string read(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // A resource folder with these files.
    std::string resources(const std::string& name, const Files& files) {
        std::string folder = path(name);
        fs::remove_all(folder);
        for (const auto& [file, content] : files) write(folder + "/" + file, content);
        return folder;
    }
    // publish lists ... ; asserts success.
    void publish(const std::vector<std::string>& args) {
        std::vector<std::string> argv{program_path("publish"), "lists"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto result = run_program(argv);
        ASSERT_EQ(result.exit_code, 0) << result.err;
    }
    void publish_packaged(const std::string& folder, const std::string& version) {
        publish({"--resources", folder, "--version", version, "--packaged-out", path("packaged")});
    }
    void publish_server(const std::string& folder, const std::string& version, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--resources", folder, "--version", version, "--server-out", path("server")};
        args.insert(args.end(), extra.begin(), extra.end());
        publish(args);
    }

    // The development server; its static prefix /res/ serves the published server folder.
    void start_dev_server(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{
            program_path("dev-server"), "--port",       "0",        "--settings",  settings_path(),
            "--host-profile",           profile_path(), "--static", path("server")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        dev.start(argv);
        dev_base = dev.first_line();
        ASSERT_EQ(dev_base.rfind("http://127.0.0.1:", 0), 0u) << dev_base;
    }
    httplib::Client dev_client() const {
        httplib::Client client(dev_base);
        client.set_read_timeout(5, 0);
        return client;
    }
    void set_faults(const std::string& rules_json) {
        auto answer = dev_client().Post("/__faults", rules_json, "application/json");
        ASSERT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "no answer");
    }
    int dev_attempts(const std::string& request_path) {
        auto answer = dev_client().Get("/__faults");
        if (!answer || answer->status != 200) return -1;
        auto state = nlohmann::json::parse(answer->body);
        return state["attempts"].value(request_path, 0);
    }

    // The client side: deployment settings naming the dev server, a launcher with its request builder.
    void connect_client(bool online = true, const std::string& salt = "") {
        DeploymentSettings settings = DeploymentSettings::load(settings_path());
        settings.server_release_url = dev_base;
        settings.server_test_url = dev_base + "/qvx";
        settings.is_online = online;
        if (!salt.empty()) settings.request_salt = salt;
        GameDefine::configure(settings);
        if (!scene().find_active("KWTorvaManager")) scene().create_object("KWTorvaManager")->add_component<SdkMono>();
        SdkMgr::Instance().Init();
        launcher = std::make_unique<Launcher>();
        Launcher::instance = launcher.get();
        launcher->netUrl = std::make_shared<NetUrl>();
        launcher->netUrl->Init();
    }

    // Steps frames until pred holds, for at most `seconds` of real time.
    template <class Pred>
    // Steps frames until `pred` holds; the real-time bound is for a hang only (a loaded machine
    // under a sanitizer may take tens of seconds for what takes one here).
    bool run_until(Pred pred, double seconds = 120) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            frames(1);
            if (!pred()) eng().http().wait(0.002);
        }
        return true;
    }

    std::optional<bool> check(double seconds = 120) {
        mgr = VersionMgr::Create();
        std::optional<bool> result;
        mgr->StartCheckVersion([&result](bool has_update) { result = has_update; });
        run_until([&] { return result.has_value(); }, seconds);
        return result;
    }
    bool download(double seconds = 120) {
        bool done = false;
        progress.clear();
        mgr->DownLoadFiles([this](float value) { progress.push_back(value); }, [&done] { done = true; });
        return run_until([&] { return done; }, seconds);
    }
    std::vector<std::string> listed() const {
        std::vector<std::string> paths;
        for (const auto& item : mgr->list_need_update()) paths.push_back(*item.res_path);
        return paths;
    }
    std::size_t log_count_prefix(const std::string& prefix) {
        std::size_t count = 0;
        for (const auto& line : log->texts())
            if (line.rfind(prefix, 0) == 0) ++count;
        return count;
    }
    std::string record() const { return read(path("data") + "/version.txt"); }
    bool record_exists() const { return fs::exists(path("data") + "/version.txt"); }

    testing_support::TempDir root;
    std::shared_ptr<engine::PreferencesStore> prefs{engine::make_memory_preferences()};
    ServerProcess dev;
    std::string dev_base;
    std::unique_ptr<Launcher> launcher;
    std::shared_ptr<VersionMgr> mgr;
    std::vector<float> progress;
};

}  // namespace update_tests
