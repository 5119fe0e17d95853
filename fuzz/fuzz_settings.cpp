// The deployment settings reader: DeploymentSettings::parse and validate on the input. Every refusal must
// be a DeploymentSettingsError, and no refusal may show the bundle key or the request salt.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "game/launch/DeploymentSettings.h"

namespace {

// A secret long enough to be told apart from the key names and reasons in a message.
bool shows(const std::string& message, const std::string& secret) {
    return secret.size() >= 12 && message.find(secret) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    DeploymentSettings settings;
    try {
        settings = DeploymentSettings::parse(text, "fuzz.json");
    } catch (const DeploymentSettingsError&) {
        return 0;
    }
    try {
        settings.validate("fuzz.json");
    } catch (const DeploymentSettingsError& error) {
        const std::string message = error.what();
        if (shows(message, settings.bundle_key) || shows(message, settings.request_salt))
            fuzz::broken("a settings error shows a secret");
    }
    return 0;
}
