#pragma once
// The program's entry component. Cold start, in order:
//   creation -> host bridge up, agreement callbacks registered
//   agreement -> 0.5 s real-time delay -> configuration (synchronous read or host callback)
//   IntoGame (once) -> request builder, loading-page report -> version check
//   -> download (when the check found changes) -> loading stage -> 0.2 s game-time delay
//   -> entry object created under this object: the game code takes over.
// Every stage is another class's operation that calls back here when it is done.
#include <memory>
#include <string>

#include "engine/scene/Component.h"
#include "engine/scene/Ref.h"

class Loading;
class NetUrl;
class VersionMgr;

class Launcher : public engine::Component {
public:
    static inline Launcher* instance = nullptr;

    engine::Ref<Loading> _Loading;
    std::shared_ptr<NetUrl> netUrl;
    bool isAgreed = false;

    Launcher();
    ~Launcher() override;

    void awake() override;
    void on_destroy() override;
    void deserialize(const engine::Fields& fields) override;

    // Called by the game code once it has taken over.
    void LoadingEnd();

    bool is_into_game() const { return isIntoGame; }

private:
    void InitSdk();
    void OnAgreeAlready();
    void OnAgreeAndEnter();
    void OnRefuseAndExist();
    void GameInit();
    void GetConfig();
    void OnGetConfig(const std::string& info);
    void IntoGame();
    void StartCheckVersion();
    void CheckVersionEnd(bool isHaveUpdate);
    void DownLoadFiles();
    void DownLoadProgress(float progress);
    void DownLoadAssetEnd();
    void LoadAllAsset();
    void LoadComplate();
    void InitGameEntry();

    std::shared_ptr<VersionMgr> versionMgr;
    bool isIntoGame = false;
};
