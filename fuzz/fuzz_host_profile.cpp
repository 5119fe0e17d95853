// The host profile reader: HostProfile::parse on the input, then the resolved form the Java host
// reads. Every refusal must be a FormatError, and none may show the cipher key or the signing
// secret.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/core/Errors.h"
#include "fuzz/FuzzSupport.h"
#include "host/HostProfile.h"

namespace {

// Whether the refusal shows a secret member of the input (long enough to be told apart from
// the member names and reasons a message holds).
bool shows_secret(const std::string& message, const std::string& text) {
    auto root = nlohmann::json::parse(text, nullptr, false);
    if (!root.is_object()) return false;
    for (const char* member : {"cipher_key", "ngister_secret"}) {
        auto found = root.find(member);
        if (found == root.end() || !found->is_string()) continue;
        const auto& secret = found->get_ref<const std::string&>();
        if (secret.size() >= 16 && message.find(secret) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    host::HostProfile profile;
    try {
        profile = host::HostProfile::parse(text, "fuzz-profile.json");
    } catch (const engine::FormatError& error) {
        if (shows_secret(error.what(), text)) fuzz::broken("a profile error shows a secret");
        return 0;
    }
    const std::string resolved = profile.resolved().dump();
    if (resolved.empty()) fuzz::broken("the resolved profile is empty");
    // The resolved form is read back by the Java host: it must parse as an object again.
    if (!nlohmann::json::parse(resolved, nullptr, false).is_object())
        fuzz::broken("the resolved profile is not an object");
    return 0;
}
