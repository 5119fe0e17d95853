// VersionMgr's part of delta patches: when the patch index is asked for, and which route one
// file takes. The patch route itself is UpdatePatches'.
#include "engine/core/Engine.h"
#include "game/launch/DownloadConfig.h"
#include "game/launch/GameDefine.h"
#include "game/update/DownloadMgr.h"
#include "game/update/UpdatePatches.h"
#include "game/update/VersionMgr.h"

namespace {

// The packaged bundle folder when the packaged data is a folder (not an address).
std::string packaged_bundle_folder() {
    std::string folder = engine::Engine::current().app().packaged_data_path;
    if (folder.empty() || folder.find("://") != std::string::npos) return {};
    if (folder.back() != '/') folder += "/";
    return folder + "Android";
}

engine::Steps ThenAfter(engine::Steps first, std::function<void()> then) {
    co_await std::move(first);
    then();
}

}  // namespace

bool VersionMgr::StartWithPatchIndex() {
    if (!GameDefine::settings().delta_patches) return false;
    UpdatePatches::Context context;
    context.base_url = GameDefine::ResURL;
    context.list_name = versionConfig;
    context.list_version = downCdnResVersion.value_or("");
    context.data_root = DownloadConfig::downLoadPath;
    context.packaged_root = packaged_bundle_folder();
    context.packaged = &dicPackagePath;
    context.recorded = &dicDownLoadLocalPath;
    context.metadata = m_listMetadata;
    context.bundle_key = GameDefine::key();
    context.timeout_seconds = GameDefine::settings().list_timeout_seconds;
    m_patches = std::make_unique<UpdatePatches>(std::move(context));
    if (!m_patches->worth_asking(listNeedUpdate)) return false;
    Runner().start_steps(ThenAfter(m_patches->FetchIndex(),
                                   [this, keep = weak_from_this().lock()] { DownloadUpdateFiles(_downloadIndex); }));
    return true;
}

bool VersionMgr::TryPatch(std::size_t index) {
    if (!m_patches) return false;
    auto plan = m_patches->plan_for(listNeedUpdate.at(index));
    if (!plan) return false;
    auto keep = weak_from_this().lock();
    // The patch holds the file's place in the schedule until it is stored or the file comes whole.
    Runner().start_steps(m_patches->Run(
        std::move(*plan), *m_store, [this, index, keep] { FileStored(index); },
        [this, index, keep] { RequestWholeFile(index); }));
    return true;
}
