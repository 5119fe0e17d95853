#pragma once
// Encrypted resource bundles. Bundles::set_key sets the process-wide bundle key (never logged);
// Bundle::open reads and authenticates a bundle's header and index only, and load_asset
// decrypts just the asset asked for. A missing, truncated, altered or wrongly keyed file opens
// as nothing (or its asset loads as nothing); never as garbage.
//     auto bundle = engine::Bundle::open(path);
//     auto entry = bundle ? bundle->load_asset<engine::ObjectTemplate>("GameEntry") : nullptr;
// Handles are shared. After unload() a handle is still safe to hold: is_loaded() is false and
// every load yields nothing; assets loaded before stay valid (they are shared too).
// Format: engine/bundle/BundleFormat.h. Writing: engine/bundle/BundleWriter.h.
// Main thread only (checked in debug builds): the key, and each bundle on the thread that
// opened it; the loaders open and read bundles from the frame's steps and tasks.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "engine/bundle/BundleCrypto.h"
#include "engine/bundle/BundleFormat.h"
#include "engine/bundle/ByteSource.h"
#include "engine/core/Asset.h"
#include "engine/core/Errors.h"
#include "engine/core/ThreadCheck.h"

namespace engine {

class Bundles {
public:
    // The key every later open uses; an empty key opens nothing.
    static void set_key(std::string key);
    static bool has_key();

private:
    friend class Bundle;
    friend struct TestAccess;
    static void reset_for_tests();
    static std::optional<BundleCipherKey> derive(const BundleSalt& salt);
};

class Bundle {
public:
    // The engine's type name of bundles (logs).
    static constexpr const char* kTypeName = "Bundle";

    // Nothing when the file is missing or is not a sound bundle under the current key (the
    // reason of a damaged file goes to the engine log as a warning, without any key).
    static std::shared_ptr<Bundle> open(const std::string& path);
    // The same over any byte source; `label` names it in log lines.
    static std::shared_ptr<Bundle> open(std::unique_ptr<ByteSource> source, std::string label);

    ~Bundle();
    Bundle(const Bundle&) = delete;
    Bundle& operator=(const Bundle&) = delete;

    const std::string& path() const { return m_label; }
    bool is_loaded() const;
    std::vector<std::string> asset_names() const;  // in the byte order of the names
    bool contains(std::string_view name) const;

    // The asset of that name (exact, else ignoring ASCII case), decrypted on first use and
    // shared afterwards; nothing when absent, unloaded or damaged.
    std::shared_ptr<Asset> load_asset(std::string_view name);
    template <class T>
    std::shared_ptr<T> load_asset(std::string_view name) {
        return std::dynamic_pointer_cast<T>(load_asset(name));
    }

    // Releases the file and the index. Assets handed out before stay valid either way; without
    // keep_loaded_objects the bundle also forgets its own references to them at once.
    void unload(bool keep_loaded_objects);

    // Bytes read from the source so far (header, index and loaded assets).
    std::uint64_t bytes_read() const;

private:
    Bundle() = default;
    struct Open;
    ThreadCheck m_thread{"Bundle"};
    std::string m_label;
    std::unique_ptr<Open> m_open;  // empty once unloaded
    std::uint64_t m_bytes_read_before_unload = 0;
};

// The short name of an asset type, as logs show it ("TextResource", "ObjectTemplate").
template <class T>
std::string short_type_name() {
    std::string name = demangle(typeid(T).name());
    auto colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

}  // namespace engine
