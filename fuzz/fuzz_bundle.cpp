// The bundle reader: a file written from the input is opened under a fixed bundle key and every
// asset it lists is loaded. The first byte picks how the file is made:
//   0: the rest is the file as it is (header checks, and authentication failing cleanly);
//   1: the rest is a list of assets (kind, name, payload) built by BundleWriter, so the index
//      and every payload authenticate and the payload decoders see the input's bytes; text
//      assets must come back unchanged, and a manifest's complete dependency lists hold each
//      name once;
//   2: the rest is a salt, nonce, asset count and a plain index sealed under the right key, then
//      the data, so the index decoder sees the input's bytes after authentication.
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/bundle/Bundle.h"
#include "engine/bundle/BundleManifest.h"
#include "engine/bundle/BundleWriter.h"
#include "engine/bundle/TextResource.h"
#include "fuzz/FuzzSupport.h"

namespace {

constexpr const char* kKey = "kqtrBx47Hm803pe9";
std::string g_path;

void write_file(const std::string& bytes) {
    std::ofstream out(g_path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string built_from_assets(fuzz::Input& in, std::map<std::string, std::string>& texts) {
    engine::BundleWriter writer;
    while (!in.empty() && writer.asset_count() < 16) {
        auto kind = static_cast<engine::bundle_format::AssetKind>(in.byte() % 5 + 1);
        std::string name = in.bytes(in.byte());
        std::string payload = in.bytes(in.u16());
        try {
            writer.add(kind, name, std::vector<std::uint8_t>(payload.begin(), payload.end()));
        } catch (const std::exception&) {
            continue;  // empty or repeated name: the writer refuses it
        }
        if (kind == engine::bundle_format::AssetKind::Text) texts[name] = payload;
    }
    return writer.build(kKey);
}

std::string sealed_index(fuzz::Input& in) {
    using namespace engine::bundle_format;
    Header header;
    std::string salt = in.bytes(header.salt.size());
    std::copy(salt.begin(), salt.end(), header.salt.begin());
    std::string nonce = in.bytes(header.index_nonce.size());
    std::copy(nonce.begin(), nonce.end(), header.index_nonce.begin());
    header.asset_count = in.byte();
    std::string index = in.bytes(in.u16());
    std::string rest = in.rest();
    header.index_size = static_cast<std::uint32_t>(index.size());
    header.file_size = kHeaderSize + index.size() + engine::kBundleTagSize + rest.size();
    auto header_bytes = encode_header(header);
    auto key = engine::BundleCipherKey::derive(kKey, header.salt);
    if (!key) fuzz::broken("the bundle key does not derive");
    auto sealed = key->seal(header.index_nonce, header_bytes, std::vector<std::uint8_t>(index.begin(), index.end()));
    std::string file(header_bytes.begin(), header_bytes.end());
    file.append(sealed.begin(), sealed.end());
    return file + rest;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::install_discard_sink();
    engine::Bundles::set_key(kKey);
    auto folder = std::filesystem::temp_directory_path() / ("torva-fuzz-bundle-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    g_path = (folder / "input.bundle").string();
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(g_path).parent_path(), ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    std::map<std::string, std::string> texts;
    const int form = in.byte() % 3;
    switch (form) {
        case 0:
            write_file(in.rest());
            break;
        case 1:
            write_file(built_from_assets(in, texts));
            break;
        default:
            write_file(sealed_index(in));
            break;
    }

    auto bundle = engine::Bundle::open(g_path);
    if (!bundle) {
        if (form == 1) fuzz::broken("a bundle the writer built does not open");
        return 0;
    }
    for (const auto& name : bundle->asset_names()) {
        auto asset = bundle->load_asset(name);
        if (asset && asset->name() != name) fuzz::broken("an asset comes back under another name");
        if (auto manifest = std::dynamic_pointer_cast<engine::BundleManifest>(asset)) {
            // The complete dependencies of a bundle: each name once, never the bundle itself.
            // A few bundles suffice; every one would make a large manifest slow to fuzz.
            auto names = manifest->get_all_bundles();
            if (names.size() > 8) names.resize(8);
            for (const auto& bundle_name : names) {
                auto all = manifest->get_all_dependencies(bundle_name);
                std::set<std::string> unique(all.begin(), all.end());
                if (unique.size() != all.size() || unique.count(bundle_name))
                    fuzz::broken("a complete dependency list repeats a name or holds the bundle");
            }
        }
        if (auto text = texts.find(name); text != texts.end()) {
            auto loaded = std::dynamic_pointer_cast<engine::TextResource>(asset);
            if (!loaded || loaded->text() != text->second) fuzz::broken("a text asset does not come back unchanged");
        }
    }
    (void)bundle->load_asset("missing asset");
    bundle->unload(true);
    if (bundle->is_loaded() || !bundle->asset_names().empty()) fuzz::broken("an unloaded bundle still lists assets");
    return 0;
}
