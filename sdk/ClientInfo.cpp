#include "sdk/ClientInfo.h"

namespace {

struct TextForm {
    std::string& out;
    void operator()(const char* name, const std::optional<std::string>& value) const {
        out += name;
        out += ": ";
        if (value) out += *value;
    }
    void operator()(const char* name, std::int32_t value) const {
        out += name;
        out += ": ";
        out += std::to_string(value);
    }
};

}  // namespace

std::string ClientInfo::ToString() const {
    std::string out;
    TextForm form{out};
    const_cast<ClientInfo&>(*this).fields(form);
    return out;
}
