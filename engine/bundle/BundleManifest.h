#pragma once
// The bundle manifest: for every bundle name, the bundles it depends on directly, in order.
// Bundle names are lower-case file names, so lookups ignore ASCII case. The complete list of a
// bundle's dependencies is computed depth-first: each dependency's own dependencies come before
// it, every name once, the bundle itself never; a cycle is cut where it closes.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/Asset.h"

namespace engine {

class BundleManifest : public Asset {
public:
    static constexpr const char* kTypeName = "BundleManifest";
    // The fixed name of the manifest asset inside the manifest bundle.
    static constexpr const char* kAssetName = "BundleManifest";

    using Entry = std::pair<std::string, std::vector<std::string>>;
    explicit BundleManifest(std::vector<Entry> bundles, std::string name = kAssetName);

    std::vector<std::string> get_all_bundles() const;
    // Nothing for an unknown name.
    std::vector<std::string> get_direct_dependencies(std::string_view bundle) const;
    std::vector<std::string> get_all_dependencies(std::string_view bundle) const;
    const std::vector<Entry>& entries() const { return m_entries; }
    std::string type_name() const override { return kTypeName; }

private:
    std::vector<Entry> m_entries;
    std::map<std::string, std::size_t, std::less<>> m_index;
};

// ASCII lower case (bundle names, cache keys).
std::string lower_ascii(std::string_view text);

}  // namespace engine
