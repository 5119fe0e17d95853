#pragma once
// Addresses in free text (a log line, a recorded request) may carry user information
// ("http://user:password@host/"). Everything that writes such a text out redacts it first.
#include <optional>
#include <string>
#include <string_view>

namespace engine {

// The text with the user information of every address in it replaced as redact_address
// does; nothing when no address in it has any, so the common case copies nothing. An address
// runs from its scheme to the first space, control character, quote or angle bracket.
std::optional<std::string> redacted_addresses(std::string_view text);

}  // namespace engine
