/*
 * Runs start-up as a chain in which each stage is started by the callback of the one before.
 * Configuration reaches IntoGame either from a direct read or from the host's callback, and
 * isIntoGame keeps the later arrival from starting the version check again. Callbacks given to the
 * scheduler and the version manager hold an engine::Ref and skip the launcher when it yields null.
 * The version manager made for the check is kept for the download and loading stages.
 */
#include "game/launch/Launcher.h"

#include "engine/async/Scheduler.h"
#include "engine/core/Engine.h"
#include "engine/json/Json.h"
#include "engine/scene/Fields.h"
#include "engine/scene/ObjectTemplate.h"
#include "game/assets/SimpleLoader.h"
#include "game/launch/Debug.h"
#include "game/launch/GameDefine.h"
#include "game/launch/Loading.h"
#include "game/net/NetUrl.h"
#include "game/update/VersionMgr.h"
#include "game/util/TimeUtil.h"
#include "sdk/SdkMgr.h"

Launcher::Launcher() = default;

Launcher::~Launcher() {
    // The comparison matters when a newer launcher has taken over the pointer: destroying the
    // older one must not clear it. on_destroy makes the same test, so running both is harmless.
    if (instance == this) instance = nullptr;
}

void Launcher::deserialize(const engine::Fields& fields) { _Loading = fields.component<Loading>("_Loading"); }

void Launcher::awake() {
    instance = this;
    auto& app = engine::Engine::current().app();
    app.set_target_frame_rate(60);
    app.set_never_sleep(true);
    GameDefine::clientAppVersion = app.version_name;
    // LoadComplate invokes this method by name, so the name has to be registered before the
    // start-up chain gets there.
    expose("InitGameEntry", [this] { InitGameEntry(); });
    InitSdk();
}

void Launcher::on_destroy() {
    if (instance == this) instance = nullptr;
}

void Launcher::InitSdk() {
    auto& sdk = SdkMgr::Instance();
    sdk.Init();
    // Bound to this component: a message after the launcher is gone must not reach it.
    sdk.OnAgreeAlready([this] { OnAgreeAlready(); }, this);
    sdk.OnRefuseAndExist([this] { OnRefuseAndExist(); }, this);
    sdk.OnAgreeAndEnter([this] { OnAgreeAndEnter(); }, this);
}

// Both agreement messages lead to GameInit after half a second. The Ref is tested when the delay
// ends, since the launcher can be destroyed while it runs.
void Launcher::OnAgreeAlready() {
    engine::Ref<Launcher> self(this);
    engine::Engine::current().scheduler().call_later_real(0.5, [self] {
        if (Launcher* launcher = self.get()) launcher->GameInit();
    });
}

void Launcher::OnAgreeAndEnter() {
    engine::Ref<Launcher> self(this);
    engine::Engine::current().scheduler().call_later_real(0.5, [self] {
        if (Launcher* launcher = self.get()) launcher->GameInit();
    });
}

void Launcher::OnRefuseAndExist() { engine::Engine::current().app().quit(); }

namespace {
// Copies the three remote switches; the only part of the configuration callback that may run
// after the launcher is gone. A switch of the wrong type keeps its default (off) rather than
// stopping start-up; text that is not JSON still stops this call.
void ApplySwitches(const std::string& text) {
    // Starts from the defaults on each call, so a key missing from the text resets its switch
    // instead of keeping an earlier value.
    SdkMgr::ConfmeData data;
    // Parsing comes before the assignments below: if it throws, the three GameDefine switches keep
    // what they held.
    engine::json::map_onto_leniently(
        engine::json::parse(text, "the host's configuration"), data, [](const engine::json::JsonTypeError& error) {
            Debug::LogError(std::string("ConfmeData: ") + error.what() + "; its default is kept");
        });
    GameDefine::forbid_red_envelope = data.forbid_red_envelope;
    GameDefine::forbid_pai = data.forbid_pai;
    GameDefine::auth_type = data.ysdk_flag;
}
}  // namespace

void Launcher::GameInit() {
    Debug::Log("++++++++++++++++2222");
    // Registered before GetConfig, so the callbacks are in place when the direct read finds
    // nothing. The first one captures nothing; the second uses a raw this and therefore needs the
    // owner passed as last argument.
    SdkMgr::Instance().SetOnGetCoinfig([](const std::string& info) { ApplySwitches(info); },
                                       [this](const std::string& info) { OnGetConfig(info); }, this);
    GetConfig();
}

void Launcher::GetConfig() {
    auto& sdk = SdkMgr::Instance();
    std::string text = sdk.GetConfig();
    sdk.GetClientInfo();
    // Empty text is not fatal: start-up stops here and goes on when the host's callback reaches
    // OnGetConfig.
    if (text.empty()) {
        Debug::LogError("SdkMgr.Instance.GetConfig() 为空！！");
        return;
    }
    ApplySwitches(text);
    IntoGame();
}

void Launcher::OnGetConfig(const std::string&) {
    // The switches were copied by the callback's first part, which runs first.
    const auto& channel = SdkMgr::Instance().GetClientInfo().channel_name;
    // The match is exact and case-sensitive: "vivo" gives true and shows Type2, while "Vivo" or an
    // absent channel gives false and shows Type1.
    const bool shenhe = channel && (*channel == "vivo" || *channel == "xiaomi" || *channel == "honor");
    if (Loading* loading = _Loading.get()) loading->SetBg(shenhe);
    else throw engine::NullReferenceError("Launcher._Loading is not set");
    IntoGame();
}

void Launcher::IntoGame() {
    // Both configuration routes end here, and the host may deliver its configuration after the
    // direct read has succeeded.
    if (isIntoGame) return;
    netUrl = std::make_shared<NetUrl>();
    netUrl->Init();
    // Set only after Init returns, so if Init throws, a later configuration message can still
    // enter the game.
    isIntoGame = true;
    // A report leaves the device: true Unix time, not the local epoch's count.
    SdkMgr::Instance().ReportData("u_loading_page_show", "timeStemp", std::to_string(TimeUtil::UnixTimeMilliseconds()));
    StartCheckVersion();
}

void Launcher::StartCheckVersion() {
    SdkMgr::Instance().ReportData("GameProgress", "CheckVersion", "Begin");
    // Stored in the member before the check starts, because the stages that follow the callback
    // use it from there.
    versionMgr = VersionMgr::Create();
    engine::Ref<Launcher> self(this);
    versionMgr->StartCheckVersion([self](bool isHaveUpdate) {
        if (Launcher* launcher = self.get()) launcher->CheckVersionEnd(isHaveUpdate);
    });
}

void Launcher::CheckVersionEnd(bool isHaveUpdate) {
    SdkMgr::Instance().ReportData("GameProgress", "CheckVersion", "End");
    // Both branches meet in LoadAllAsset; with changes found it runs from DownLoadAssetEnd.
    if (isHaveUpdate) DownLoadFiles();
    else LoadAllAsset();
}

void Launcher::DownLoadFiles() {
    if (!versionMgr) return;
    if (Loading* loading = _Loading.get()) loading->ShowLoading();
    else throw engine::NullReferenceError("Launcher._Loading is not set");
    SdkMgr::Instance().ReportData("GameProgress", "DownLoadFiles", "Begin");
    engine::Ref<Launcher> self(this);
    versionMgr->DownLoadFiles(
        [self](float progress) {
            if (Launcher* launcher = self.get()) launcher->DownLoadProgress(progress);
        },
        [self] {
            if (Launcher* launcher = self.get()) launcher->DownLoadAssetEnd();
        });
}

void Launcher::DownLoadProgress(float progress) {
    // Progress is display only, so a missing screen is ignored here, whereas DownLoadFiles throws
    // before the download begins.
    if (Loading* loading = _Loading.get()) loading->SetLoading(progress);
}

void Launcher::DownLoadAssetEnd() {
    SdkMgr::Instance().ReportData("GameProgress", "DownLoadFiles", "End");
    LoadAllAsset();
}

void Launcher::LoadAllAsset() {
    SdkMgr::Instance().ReportData("GameProgress", "LoadAllAsset", "Begin");
    engine::Ref<Launcher> self(this);
    versionMgr->LoadAllAsset([self] {
        // Sent before the Ref is tested, so the end of loading is reported even when the launcher
        // is gone.
        SdkMgr::Instance().ReportData("GameProgress", "LoadAllAsset", "End");
        if (Launcher* launcher = self.get()) launcher->LoadComplate();
    });
}

// The text must equal the name exposed in awake.
void Launcher::LoadComplate() { invoke("InitGameEntry", 0.2); }

void Launcher::InitGameEntry() {
    // Hides the bar before the entry object is created; without a screen this throws and no entry
    // object is made.
    if (Loading* loading = _Loading.get()) loading->HideLoading();
    else throw engine::NullReferenceError("Launcher._Loading is not set");
    SimpleLoader::InstantiateSceneObject("AppRes/Entry/GameEntry", &game_object(), engine::kObjectTemplateSuffix);
}

// Drops only the shared pointer; the component itself is not destroyed here.
void Launcher::LoadingEnd() { instance = nullptr; }
