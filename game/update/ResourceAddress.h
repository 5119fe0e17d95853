#pragma once
// The addresses the update asks the resource server for. With the deployment's cache-safe
// addresses (cache_safe_addresses), a file's address carries its listed MD5 as the query value
// "md5" and a list's address (and its signed metadata's) a fresh value "t", so that a cache in
// between, keyed by the whole address, never answers with a copy of a file that changed under
// the same name or of an older list. Servers of static files ignore the query; the stored path
// is always the list's path, never the address.
#include <string>
#include <string_view>

namespace resource_address {

// The address to fetch a listed file from (`url` as the list gives it).
std::string file(std::string_view url, std::string_view md5);
// The address to fetch a list or its metadata from.
std::string list(std::string_view url);

}  // namespace resource_address
