#pragma once
// A text asset: the raw bytes of a resource file (texts, code modules), unchanged.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/Asset.h"

namespace engine {

class TextResource : public Asset {
public:
    static constexpr const char* kTypeName = "TextResource";
    TextResource(std::string name, std::vector<std::uint8_t> bytes)
        : Asset(std::move(name)), m_bytes(std::move(bytes)) {}

    const std::vector<std::uint8_t>& bytes() const { return m_bytes; }
    // The bytes as text (UTF-8 as stored).
    std::string text() const { return std::string(m_bytes.begin(), m_bytes.end()); }
    std::string type_name() const override { return kTypeName; }

private:
    std::vector<std::uint8_t> m_bytes;
};

}  // namespace engine
