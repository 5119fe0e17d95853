#pragma once
// Signing side of resource-list metadata (game/update/ListMetadata.h), with a key whose purpose
// is lists (tools/sign/ModuleSigner.h): a code-signing key is refused.
#include <string>

#include "game/update/ListMetadata.h"

namespace tools {

// The metadata file's text: the signing key's public half goes into the "key" line, then the
// signature over the rest. SigningError for a key of another purpose, FormatError for fields
// outside the format.
std::string sign_list_metadata(const std::string& private_pem, list_metadata::ListMetadata metadata);

}  // namespace tools
