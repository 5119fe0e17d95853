/*
 * Supplies the keys and signed envelopes that the hot-module tests feed to the loader. The library
 * files come from paths set by the build, are read once, and are signed anew on each call under
 * the requested name and key, so a test can make a mismatched envelope just by passing other
 * arguments.
 */
#include "HotModules.h"

#include <fstream>
#include <sstream>

#include "engine/fs/Files.h"

namespace hot_test {

const tools::SigningKeyPair& signing_key() {
    // Kept for the whole process: the public half given to the loader must match the private half
    // that signs later modules.
    static const tools::SigningKeyPair key = tools::generate_signing_key();
    return key;
}

const tools::SigningKeyPair& other_key() {
    static const tools::SigningKeyPair key = tools::generate_signing_key();
    return key;
}

Bytes game_library() { return engine::files::read_bytes(HOT_TEST_GAME_MODULE); }
Bytes metadata_library() { return engine::files::read_bytes(HOT_TEST_METADATA_MODULE); }

Bytes signed_game(const std::string& name, const tools::SigningKeyPair& key) {
    static const Bytes library = game_library();
    return tools::sign_module(key.private_pem, {engine::ModuleKind::Game, name, "1.0.0"}, library);
}

Bytes signed_metadata(const std::string& name, const tools::SigningKeyPair& key) {
    static const Bytes library = metadata_library();
    return tools::sign_module(key.private_pem, {engine::ModuleKind::Metadata, name, "1.0.0"}, library);
}

int memory_module_mappings(const std::string& module_name) {
    // Counts lines, not files, and a loaded library usually has several. The space that ends the
    // search text keeps a name from matching a longer one that starts with it.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    int count = 0;
    while (std::getline(maps, line))
        if (line.find("/memfd:torva-module:" + module_name + " ") != std::string::npos) ++count;
    return count;
}

}  // namespace hot_test
