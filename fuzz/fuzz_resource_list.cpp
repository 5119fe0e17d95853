// The four resource-list readers on one input: parts separated by 0x1e are, in order, the
// resource server's list, the packaged list, the local download record and the on-demand list
// (served to VersionMgr_Async by a scripted HTTP client). Then the version decision, the MD5
// comparison against an empty data folder and the record text run on what was read.
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/core/Engine.h"
#include "engine/prefs/Prefs.h"
#include "engine/time/Clock.h"
#include "game/testing/SystemTestAccess.h"
#include "tests/support/VersionMgrAccess.h"
#include "fuzz/FuzzSupport.h"
#include "game/assets/VersionMgr_Async.h"
#include "game/launch/Debug.h"
#include "game/launch/DownloadConfig.h"
#include "game/launch/GameDefine.h"
#include "game/update/ResourceList.h"
#include "game/update/VersionMgr.h"

namespace {

std::string g_data_root;

template <class F>
void expecting_errors(F&& step) {
    // The readers end with an exception on malformed lines; anything that is not one escapes.
    try {
        step();
    } catch (const std::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::install_discard_sink();
    Debug::EnableLog = true;
    auto root = std::filesystem::temp_directory_path() / ("torva-fuzz-lists-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    g_data_root = root.string();
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(g_data_root, ignored);
    });
    engine::Prefs::use(engine::make_memory_preferences());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::string server = in.until(fuzz::kPartSeparator);
    const std::string packaged = in.until(fuzz::kPartSeparator);
    const std::string record = in.until(fuzz::kPartSeparator);
    const std::string on_demand = in.rest();

    SystemTestAccess::Reset<GameDefine>();
    GameDefine::ResURL = "http://127.0.0.1:9/res/";
    DownloadConfig::downLoadPath = g_data_root;
    SystemTestAccess::Reset<VersionMgr_Async>();

    engine::EngineOptions options;
    options.time_source = std::make_shared<engine::ManualTimeSource>();
    options.http = std::make_unique<fuzz::ScriptedHttp>([&](const engine::HttpRequest&) {
        return fuzz::ScriptedHttp::Answer{engine::HttpResult::Success, on_demand};
    });
    options.pacing = engine::Pacing::Unpaced;
    engine::Engine eng(std::move(options));
    {
        auto manager = std::make_shared<VersionMgr>();
        expecting_errors([&] { VersionMgrAccess::TakeServerList(*manager, server); });
        expecting_errors([&] { VersionMgrAccess::TakePackagedList(*manager, packaged); });
        expecting_errors([&] { VersionMgrAccess::TakeLocalRecord(*manager, record); });
        expecting_errors([&] {
            if (VersionMgrAccess::CompareVersion(*manager)) VersionMgrAccess::CompareMd5Local(*manager);
        });
        expecting_errors([&] { (void)resource_list::record_text("1.0.0.0", manager->dicDownLoadLocalPath); });
        for (const auto& item : manager->list_need_update())
            if (!item.res_path || !item.res_md5 || !item.res_url) fuzz::broken("a listed item lacks a field");
        // Every path taken from the server's list names a file below the data root.
        for (const auto& item : manager->list_file())
            if (!item.res_path || resource_list::path_problem(*item.res_path))
                fuzz::broken("a server list path that leaves the data root was taken");

        auto task = VersionMgr_Async::instance().GetAllCDNItems();
        eng.step_frames(2);
        if (!task.done()) fuzz::broken("reading the on-demand list did not finish");
    }
    return 0;
}
