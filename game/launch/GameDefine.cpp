/*
 * Keeps the process-wide deployment settings and derives the server, agreement-page and resource
 * addresses from them. configure replaces the settings object that the getters read, so it has to
 * run before code that uses those addresses. IsOnLine, a copy of one setting, then selects the
 * server and the decode answer.
 */
#include "game/launch/GameDefine.h"

#include "engine/core/Errors.h"

namespace {

// Never modified, so ResetForTests can copy it over settings that configure has changed.
const DeploymentSettings& default_settings() {
    static const DeploymentSettings defaults;
    return defaults;
}

// Built on first use. The getters return references into this one object, so a reference held
// across configure shows the new text afterwards.
DeploymentSettings& current_settings() {
    static DeploymentSettings settings;
    return settings;
}

constexpr const char* kPackageQuery = "?package_name=com.qvx.plim";

}  // namespace

const std::string& GameDefine::ServerReleaseURL() { return current_settings().server_release_url; }
const std::string& GameDefine::ServerTestURL() { return current_settings().server_test_url; }
const std::string& GameDefine::AgreementBaseURL() { return current_settings().agreement_base_url; }
const std::string& GameDefine::key() { return current_settings().bundle_key; }

std::string GameDefine::privacyUrl() { return AgreementBaseURL() + "/private" + kPackageQuery; }
std::string GameDefine::userUrl() { return AgreementBaseURL() + "/user" + kPackageQuery; }
std::string GameDefine::helpCenterUrl() { return AgreementBaseURL() + "/help_center" + kPackageQuery; }

// IsOnLine is read on each call, so changing it switches the server for the next address built.
const std::string& GameDefine::ServerURL() { return IsOnLine ? ServerReleaseURL() : ServerTestURL(); }

bool GameDefine::IsDecode() { return IsOnLine; }

const std::string& GameDefine::ResURL_Async() {
    if (_resURL_Async.empty()) {
        // Nothing is cached on failure, so a call after the version check has set ResURL works.
        if (ResURL.empty())
            throw engine::ArgumentOutOfRangeError("ResURL_Async needs a resource address, but ResURL is empty");
        // The last character is dropped unchecked, so ResURL must end in "/": "res/" becomes
        // "res_async/".
        _resURL_Async = ResURL.substr(0, ResURL.size() - 1) + "_async/";
    }
    return _resURL_Async;
}

void GameDefine::configure(const DeploymentSettings& settings) {
    current_settings() = settings;
    // These two are copies: a later write to either flag does not show in settings().
    IsOnLine = settings.is_online;
    isVersion = settings.is_version;
}

const DeploymentSettings& GameDefine::settings() { return current_settings(); }

void GameDefine::ResetForTests() {
    // The literals below repeat the initialisers in the class and must change together with them.
    current_settings() = default_settings();
    clientAppVersion = "1.0.0.1";
    baseVersion = "1.0.3.0";
    resVersion = "1.0.3.0";
    gameName = "Tarnibo";
    totalSize = 0;
    Country = ::Country::EN;
    IsLog = false;
    IsOnLine = true;
    ResURL = "";
    _resURL_Async = "";
    isFullPackage = true;
    isVersion = true;
    forbid_red_envelope = false;
    forbid_pai = true;
    auth_type = false;
}
