#pragma once
// Addresses come from settings, lists and folder names, so they may hold spaces, non-ASCII
// names or other bytes a URL cannot carry. encode_url makes such an address sendable.
#include <string>
#include <string_view>

namespace engine {

// The one percent-encoder: every byte for which `escape` is true becomes "%XX" (upper-case
// digits). With keep_escapes, a '%' that starts a "%XX" escape is kept as it is. Each caller
// brings its own set: a whole address, a query value, a file path.
std::string percent_encode(std::string_view text, bool (*escape)(unsigned char byte), bool keep_escapes = false);

// Percent-encodes every byte that may not appear in a URL: controls, space, bytes 0x7F and up,
// and '"' '<' '>' '\' '^' '`' '{' '|' '}'; a '%' that does not start a "%XX" escape becomes
// "%25". Existing escapes and the reserved characters (":/?#[]@!$&'()*+,;=") are kept, so an
// address that is already valid comes back unchanged.
std::string encode_url(std::string_view address);

// The address with its user information ("user:password@" before the host) replaced by
// "***@", for every place an address is logged or recorded; anything else is unchanged.
std::string redact_address(std::string_view address);

// The scheme and authority of an address, lower-cased ("HTTP://Host:81/a" -> "http://host:81"),
// without user information; empty when it names no scheme.
std::string origin_of(std::string_view address);

}  // namespace engine
