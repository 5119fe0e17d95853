#pragma once
// Build settings and shared state: one copy per process, read and written by start-up and by
// the downloaded game code. Deployment settings (server addresses, the agreement-page base, the
// bundle key) come from GameDefine::configure; everything else starts at its built-in value.
#include <cstdint>
#include <string>

#include "game/launch/Country.h"
#include "game/launch/DeploymentSettings.h"

class GameDefine {
public:
    static inline std::string clientAppVersion = "1.0.0.1";
    static inline std::string baseVersion = "1.0.3.0";
    static inline std::string resVersion = "1.0.3.0";
    static inline std::string gameName = "Tarnibo";
    static inline std::int64_t totalSize = 0;
    static inline ::Country Country = ::Country::EN;
    static inline bool IsLog = false;
    static inline bool IsOnLine = true;
    static inline std::string ResURL = "";
    static inline bool isFullPackage = true;
    static inline bool isVersion = true;
    static inline bool forbid_red_envelope = false;
    static inline bool forbid_pai = true;
    static inline bool auth_type = false;

    static constexpr bool IsAndroid = true;
    static constexpr bool IsDownLoadResInEditor = true;

    // Constants that are deployment settings.
    static const std::string& ServerReleaseURL();
    static const std::string& ServerTestURL();
    static std::string privacyUrl();
    static std::string userUrl();
    static std::string helpCenterUrl();
    static const std::string& key();
    // The agreement-page base address (scheme and host) the page constants are built on.
    static const std::string& AgreementBaseURL();

    // Read-only properties.
    static const std::string& ServerURL();
    static bool IsDecode();
    // Derived from ResURL once, then cached; throws engine::ArgumentOutOfRangeError while
    // ResURL is empty (nothing is cached then).
    static const std::string& ResURL_Async();

    // Takes the deployment settings (and is_online / is_version as start values).
    static void configure(const DeploymentSettings& settings);
    static const DeploymentSettings& settings();

private:
    friend struct SystemTestAccess;
    // Every member back to its start value, the default settings included.
    static void ResetForTests();

    static inline std::string _resURL_Async = "";
};
