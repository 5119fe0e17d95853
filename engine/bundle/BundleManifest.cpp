/*
 * Keeps each bundle's direct dependencies in a list, with a map from lower-case name to list
 * position, and works out full dependency lists on request. Names are lowered once on the way in
 * and queries on arrival, so later comparisons are exact.
 */
#include "engine/bundle/BundleManifest.h"

#include <algorithm>
#include <set>

namespace engine {

// Bytes outside A to Z, UTF-8 sequences included, pass through whatever the locale.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

BundleManifest::BundleManifest(std::vector<Entry> bundles, std::string name) : Asset(std::move(name)) {
    for (auto& [bundle, dependencies] : bundles) {
        std::string key = lower_ascii(bundle);
        std::vector<std::string> lowered;
        for (auto& dependency : dependencies) lowered.push_back(lower_ascii(dependency));
        if (auto found = m_index.find(key); found != m_index.end()) {
            // The entry keeps its first position: "UI" followed by "ui" leaves one entry with the
            // second list.
            m_entries[found->second].second = std::move(lowered);  // a later entry wins
            continue;
        }
        // Must precede the line below, which moves the key away and changes the size.
        m_index.emplace(key, m_entries.size());
        m_entries.emplace_back(std::move(key), std::move(lowered));
    }
}

std::vector<std::string> BundleManifest::get_all_bundles() const {
    std::vector<std::string> names;
    for (const auto& entry : m_entries) names.push_back(entry.first);
    return names;
}

std::vector<std::string> BundleManifest::get_direct_dependencies(std::string_view bundle) const {
    auto found = m_index.find(lower_ascii(bundle));
    if (found == m_index.end()) return {};
    return m_entries[found->second].second;
}

std::vector<std::string> BundleManifest::get_all_dependencies(std::string_view bundle) const {
    static const std::vector<std::string> kNone;
    auto direct = [this](std::string_view name) -> const std::vector<std::string>& {
        auto found = m_index.find(name);
        // An unknown dependency is still listed, but leads no further.
        return found == m_index.end() ? kNone : m_entries[found->second].second;
    };
    std::string root = lower_ascii(bundle);
    std::vector<std::string> out;
    // Holding the root from the start keeps a cycle from listing it.
    std::set<std::string, std::less<>> seen{root};
    // Post-order: a dependency is listed after everything it depends on. Marking a name when it
    // is first reached cuts cycles and keeps every name once. The walk keeps its own stack, so
    // a chain of any length cannot exhaust the thread's.
    struct Step {
        const std::string* name;
        const std::vector<std::string>* dependencies;
        std::size_t next;
    };
    std::vector<Step> walk{{&root, &direct(root), 0}};
    while (!walk.empty()) {
        // The push at the end of the loop may invalidate this reference, so `next` is advanced
        // before it.
        Step& step = walk.back();
        if (step.next == step.dependencies->size()) {
            if (walk.size() > 1) out.push_back(*step.name);
            walk.pop_back();
            continue;
        }
        const std::string& dependency = (*step.dependencies)[step.next++];
        if (!seen.insert(dependency).second) continue;
        // If a needs b and c, and b needs c, the result is c, b.
        walk.push_back({&dependency, &direct(dependency), 0});
    }
    return out;
}

}  // namespace engine
