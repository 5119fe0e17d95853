#include "game/update/DownloadMgr.h"

#include "engine/core/Engine.h"
#include "engine/scene/ComponentRegistry.h"
#include "game/launch/Debug.h"

void RegisterUpdateComponents() { engine::ComponentRegistry::instance().add<DownloadMgr>("DownloadMgr"); }

void DownloadMgr::Download(std::string url, FinishedCallback downloadFinishedCallback, float delay) {
    start_steps(DownloadSteps(std::move(url), std::move(downloadFinishedCallback), delay));
}

void DownloadMgr::Download(std::string url, FinishedCallback downloadFinishedCallback, float delay, bool digestMd5) {
    start_steps(DownloadSteps(std::move(url), std::move(downloadFinishedCallback), delay, digestMd5));
}

void DownloadMgr::Download(std::string url, FinishedCallback downloadFinishedCallback, float delay,
                           std::shared_ptr<engine::BodySink> sink) {
    start_steps(DownloadSteps(std::move(url), std::move(downloadFinishedCallback), delay, false, std::move(sink)));
}

engine::Steps DownloadMgr::DownloadSteps(std::string url, FinishedCallback downloadFinishedCallback, float delay,
                                         bool digestMd5, std::shared_ptr<engine::BodySink> sink) {
    if (delay > 0) co_await engine::wait_seconds(delay);
    auto request = engine::HttpRequest::get(url);
    request->set_digest_md5(digestMd5);
    request->set_body_sink(std::move(sink));
    engine::http().send(request);
    // Start the transfer now rather than at the next frame's pump, so that an answer that comes
    // back within a frame is read at the next one: one frame per file in a chain of downloads.
    // The request still finishes only on a pump, never inside this call.
    engine::http().start_pending();
    co_await engine::until_done(request);
    if (request->error().empty() && request->done()) {
        if (downloadFinishedCallback) downloadFinishedCallback(request);
    } else {
        Debug::Log("Download failed " + request->error());
        if (downloadFinishedCallback) downloadFinishedCallback(nullptr);
    }
}
