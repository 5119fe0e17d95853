#pragma once
// The component on which VersionMgr runs its step sequences; it also performs single,
// optionally delayed downloads. Each download keeps its address, delay, callback and the
// request while it is in flight; the callback gets the finished request, or none on failure.
#include <functional>
#include <memory>
#include <string>

#include "engine/async/Steps.h"
#include "engine/http/HttpRequest.h"
#include "engine/scene/Component.h"

class DownloadMgr : public engine::Component {
public:
    using FinishedCallback = std::function<void(const std::shared_ptr<engine::HttpRequest>&)>;

    // Sends a GET for url after `delay` seconds of game time (at once when delay <= 0). The
    // callback runs once: with the request when it succeeded, with nullptr when it failed (an
    // HTTP error status counts as a failure). The request is released after the callback.
    void Download(std::string url, FinishedCallback downloadFinishedCallback, float delay);
    // The same, with the body's MD5 computed while it arrives when digestMd5 is set: the
    // finished request then offers it as md5_hex().
    void Download(std::string url, FinishedCallback downloadFinishedCallback, float delay, bool digestMd5);
    // The same, with the body handed to `sink` as it arrives instead of held by the request.
    void Download(std::string url, FinishedCallback downloadFinishedCallback, float delay,
                  std::shared_ptr<engine::BodySink> sink);

private:
    engine::Steps DownloadSteps(std::string url, FinishedCallback downloadFinishedCallback, float delay,
                                bool digestMd5 = false, std::shared_ptr<engine::BodySink> sink = nullptr);
};

// Registers the component types of the resource update (DownloadMgr) with the registry.
void RegisterUpdateComponents();
