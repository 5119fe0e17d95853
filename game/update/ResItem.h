#pragma once
#include <cstdint>
#include <optional>
#include <string>

// One entry of a resource list.
class ResItem {
public:
    std::optional<std::string> res_url;
    std::optional<std::string> res_path;
    std::optional<std::string> res_md5;
    std::int64_t res_size = 0;
};
