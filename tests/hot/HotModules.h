#pragma once
// Signed test modules: a key pair made once per test run, and envelopes of the test game module
// and the metadata stand-in built by tests/hot/CMakeLists.txt.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/hot/ModuleEnvelope.h"
#include "tools/sign/ModuleSigner.h"

namespace hot_test {

using Bytes = std::vector<std::uint8_t>;

// The deployment's key and a stranger's.
const tools::SigningKeyPair& signing_key();
const tools::SigningKeyPair& other_key();

Bytes game_library();
Bytes metadata_library();

Bytes signed_game(const std::string& name = "game.dll", const tools::SigningKeyPair& key = signing_key());
Bytes signed_metadata(const std::string& name, const tools::SigningKeyPair& key = signing_key());

// How many mappings of memory files of that module this process has.
int memory_module_mappings(const std::string& module_name);

}  // namespace hot_test
