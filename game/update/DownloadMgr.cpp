/*
 * Runs each download as a coroutine that waits out the delay, sends a GET, resumes once the
 * request is done and reports through the callback. The three Download overloads differ only in
 * the arguments they hand to DownloadSteps. A failure is logged first and then reported as a null
 * request, so a callback must test the pointer before using it.
 */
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

// Takes its arguments by value because the coroutine can outlive the Download call that started
// it; references to that call's parameters would dangle after the first suspension.
engine::Steps DownloadMgr::DownloadSteps(std::string url, FinishedCallback downloadFinishedCallback, float delay,
                                         bool digestMd5, std::shared_ptr<engine::BodySink> sink) {
    if (delay > 0) co_await engine::wait_seconds(delay);
    auto request = engine::HttpRequest::get(url);
    request->set_digest_md5(digestMd5);
    request->set_body_sink(std::move(sink));
    // The transfer starts in send(); it finishes only on a later pump, never inside this call.
    engine::http().send(request);
    co_await engine::until_done(request);
    if (request->error().empty() && request->done()) {
        if (downloadFinishedCallback) downloadFinishedCallback(request);
    } else {
        Debug::Log("Download failed " + request->error());
        if (downloadFinishedCallback) downloadFinishedCallback(nullptr);
    }
}
