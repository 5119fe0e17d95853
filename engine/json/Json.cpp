#include "engine/json/Json.h"

namespace engine::json {

Json parse(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::parse_error& e) {
        throw JsonParseError(e.what());
    }
}

std::string write(const Json& tree) { return tree.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict); }

}  // namespace engine::json
