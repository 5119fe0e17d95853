#pragma once
// What the update benchmarks share: published files of random bytes with their list, the real
// update run over them on a fresh engine, and the peak memory of the process.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/core/Engine.h"
#include "engine/fs/Files.h"
#include "game/launch/DownloadConfig.h"
#include "game/launch/GameDefine.h"
#include "game/testing/SystemTestAccess.h"
#include "game/update/VersionMgr.h"
#include "support/Nginx.h"
#include "support/VersionMgrAccess.h"

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline long vm_hwm_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

struct Published {
    std::string list;  // the resource server's list
    std::vector<std::string> paths;
    std::int64_t bytes = 0;
};

// `count` files of `size` random bytes below `folder`, listed as files/dNN/fNNNNN.bin.
inline Published publish_files(const fs::path& folder, int count, std::size_t size, unsigned seed = 42) {
    Published out;
    out.list = "version,1.0.3.2\n";
    std::mt19937_64 random(seed);
    std::vector<std::uint64_t> words((size + 7) / 8);
    for (int i = 0; i < count; ++i) {
        char path[64];
        std::snprintf(path, sizeof path, "files/d%02d/f%05d.bin", i % 40, i);
        fs::create_directories((folder / path).parent_path());
        engine::files::Md5Stream md5;
        {
            std::ofstream file(folder / path, std::ios::binary);
            std::size_t left = size;
            while (left > 0) {
                const std::size_t piece = std::min<std::size_t>(left, std::size_t{1} << 20);
                words.resize((piece + 7) / 8);
                for (auto& word : words) word = random();
                file.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(piece));
                md5.update(words.data(), piece);
                left -= piece;
            }
        }
        out.list += std::string(path) + "," + md5.finish_hex() + "," + std::to_string(size) + "\n";
        out.paths.push_back(path);
        out.bytes += static_cast<std::int64_t>(size);
    }
    return out;
}

struct Run {
    double seconds = 0;
    std::uint64_t frames = 0;
    bool ok = false;
    // End of every frame, from the one that starts the download to the one that ends it.
    std::vector<Clock::time_point> frame_ends;
};

// The real update: the list read and compared (nothing packaged, nothing stored), then every
// file downloaded, verified and stored by VersionMgr, on an engine paced at 60 fps or unpaced.
// `setup`, when given, runs once the engine is made (its HTTP client's options).
inline Run run_update(const std::string& resource_url, const Published& published, const fs::path& data, bool paced,
                      const std::function<void(engine::Engine&)>& setup = {}) {
    fs::remove_all(data);
    fs::create_directories(data);
    ::sync();  // every run starts with the disk idle, not still writing the run before
    engine::EngineOptions options;
    options.pacing = paced ? engine::Pacing::Paced : engine::Pacing::Unpaced;
    engine::Engine engine(std::move(options));
    engine.app().set_target_frame_rate(60);
    if (setup) setup(engine);
    DownloadConfig::downLoadPath = data.string();
    GameDefine::ResURL = resource_url;
    auto mgr = VersionMgr::Create();
    VersionMgrAccess::TakeServerList(*mgr, published.list);
    VersionMgrAccess::TakePackagedList(*mgr, "version,1.0.0.0\n");
    VersionMgrAccess::CompareMd5Local(*mgr);

    Run run;
    run.frame_ends.reserve(1 << 16);
    engine.add_frame_hook([&run] { run.frame_ends.push_back(Clock::now()); });
    bool done = false;
    const auto start = Clock::now();
    mgr->DownLoadFiles([](float) {}, [&done] { done = true; });
    const auto deadline = start + std::chrono::minutes(10);
    engine.run([&] { return done || Clock::now() > deadline; });
    run.seconds = seconds_since(start);
    run.frames = run.frame_ends.size();
    run.ok = done && mgr->dicDownLoadLocalPath.size() == published.paths.size();
    SystemTestAccess::Reset<VersionMgr>();
    return run;
}

}  // namespace bench
