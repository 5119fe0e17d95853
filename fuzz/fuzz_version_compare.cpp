// Version texts compared as the check compares them: the input is two texts separated by a line
// feed. Besides not crashing, the comparison must be an order: equal to itself, antisymmetric,
// and defined exactly for the texts is_version_text accepts.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/core/Errors.h"
#include "fuzz/FuzzSupport.h"
#include "game/update/VersionMgr.h"

namespace {

std::optional<int> compared(const std::string& a, const std::string& b) {
    try {
        int c = compare_version_texts(a, b);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    } catch (const engine::FormatError&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::string a = in.until('\n');
    const std::string b = in.rest();

    const bool a_ok = is_version_text(a);
    const bool b_ok = is_version_text(b);
    auto ab = compared(a, b);
    auto ba = compared(b, a);
    if (ab.has_value() != (a_ok && b_ok)) fuzz::broken("compare accepts other texts than is_version_text");
    if (ab.has_value() != ba.has_value()) fuzz::broken("compare accepts a pair in one order only");
    if (ab && *ab != -*ba) fuzz::broken("compare is not antisymmetric");
    if (a_ok && compared(a, a) != 0) fuzz::broken("a version text differs from itself");
    if (ab == 0 && a != b) {
        // Equal texts by value: each must compare like the other against a third text.
        static const std::string probes[] = {"0.0", "1.0.3", "1.0.3.0", "1.0.3.9", "1.0.3.10", "2147483647.0"};
        for (const auto& probe : probes)
            if (compared(a, probe) != compared(b, probe)) fuzz::broken("equal versions order differently");
    }
    return 0;
}
