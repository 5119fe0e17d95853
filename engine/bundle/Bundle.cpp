/*
 * Opens an encrypted bundle and hands out its assets by name. Opening checks the header against
 * the file's size, derives a key from the process-wide key and the header's salt, then decrypts
 * and decodes the index; a failure on the way yields null. Loading looks up the asset's index
 * record, decrypts only that range, decodes it and remembers the shared result. The file, key,
 * index and remembered assets live in one Open object, and a bundle without it is unloaded.
 */
#include "engine/bundle/Bundle.h"

#include <openssl/crypto.h>

#include <unordered_map>

#include "engine/bundle/BundleManifest.h"
#include "engine/log/Log.h"

namespace engine {

namespace {
struct KeyStore {
    ThreadCheck thread{"the bundle key"};
    std::string key;
};
KeyStore& key_store() {
    static KeyStore store;
    store.thread.check();
    return store;
}
// OPENSSL_cleanse is used because the optimiser may remove a plain overwrite of bytes that are not
// read again. It must run before clear(), which sets the size to zero.
void wipe(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}
}  // namespace

void Bundles::set_key(std::string key) {
    auto& store = key_store();
    wipe(store.key);
    store.key = std::move(key);
}

bool Bundles::has_key() {
    auto& store = key_store();
    return !store.key.empty();
}

void Bundles::reset_for_tests() { set_key(""); }

std::optional<BundleCipherKey> Bundles::derive(const BundleSalt& salt) {
    auto& store = key_store();
    return BundleCipherKey::derive(store.key, salt);
}

struct Bundle::Open {
    // Must stay declared before reader: members are initialised in declaration order, and reader
    // is built from *source.
    std::unique_ptr<ByteSource> source;
    SealedReader reader;
    bundle_format::HeaderBytes header;
    bundle_format::Index index;
    mutable std::unordered_map<std::string, std::size_t> by_lower_name;  // made on the first inexact lookup
    std::map<std::string, std::shared_ptr<Asset>, std::less<>> loaded;

    Open(std::unique_ptr<ByteSource> s, BundleCipherKey key, const bundle_format::HeaderBytes& h,
         bundle_format::Index i)
        : source(std::move(s)), reader(*source, std::move(key)), header(h), index(std::move(i)) {}

    std::optional<bundle_format::IndexRecord> find(std::string_view name) const {
        if (auto exact = index.find(name)) return exact;
        // An empty map means not built yet. emplace keeps the first entry for a key, so with
        // "Icon" at position 0 and "icon" at 1, a lookup of "ICON" finds position 0.
        if (by_lower_name.empty())
            for (std::size_t i = 0; i < index.size(); ++i) by_lower_name.emplace(lower_ascii(index.name(index[i])), i);
        auto found = by_lower_name.find(lower_ascii(name));
        if (found == by_lower_name.end()) return std::nullopt;
        return index[found->second];
    }
};

std::shared_ptr<Bundle> Bundle::open(const std::string& path) {
    auto source = FileByteSource::open(path);
    if (!source) return nullptr;
    return open(std::move(source), path);
}

std::shared_ptr<Bundle> Bundle::open(std::unique_ptr<ByteSource> source, std::string label) {
    using namespace bundle_format;
    auto refuse = [&label](const std::string& why) -> std::shared_ptr<Bundle> {
        Log::warning("Bundle " + label + " cannot be opened: " + why);
        return nullptr;
    };
    if (!source) return nullptr;
    const std::uint64_t size = source->size();
    HeaderBytes header_bytes{};
    // This minimum size also keeps the unsigned subtraction in the index check below from wrapping
    // around.
    if (size < kHeaderSize + kBundleTagSize || !source->read_at(0, header_bytes)) return refuse("file too short");
    std::string why;
    auto header = decode_header(header_bytes, why);
    if (!header) return refuse(why);
    if (header->file_size != size) return refuse("file size differs from its header (truncated or extended)");
    // The header is not authenticated yet, so its numbers are bounded before they size a read. In
    // a file 100 bytes longer than header and tag, an index_size of 101 is refused. Dividing for
    // the asset count avoids a product that could overflow.
    if (header->index_size > kMaxIndexSize || header->index_size > size - kHeaderSize - kBundleTagSize ||
        header->asset_count > header->index_size / kMinIndexEntrySize)
        return refuse("index outside the file");
    auto key = Bundles::derive(header->salt);
    if (!key) return refuse("no bundle key set");
    SealedReader index_reader(*source, *key);
    // The raw header bytes go in as associated data, so a header altered in a way that passed the
    // checks above still makes the index fail here.
    auto plain_index = index_reader.read(kHeaderSize, header->index_size, header->index_nonce, header_bytes);
    if (!plain_index) return refuse("index fails authentication (wrong key or damaged file)");
    auto index = Index::decode(std::move(*plain_index), *header, why);
    if (!index) return refuse(why);
    auto open = std::make_unique<Open>(std::move(source), std::move(*key), header_bytes, std::move(*index));

    // The constructor is private, so make_shared cannot reach it.
    std::shared_ptr<Bundle> bundle(new Bundle());
    // refuse() holds a reference to label, so the label is moved out only after the last possible
    // refusal.
    bundle->m_label = std::move(label);
    bundle->m_open = std::move(open);
    return bundle;
}

Bundle::~Bundle() = default;

bool Bundle::is_loaded() const {
    m_thread.check();
    return m_open != nullptr;
}

std::vector<std::string> Bundle::asset_names() const {
    m_thread.check();
    std::vector<std::string> names;
    if (m_open)
        for (std::size_t i = 0; i < m_open->index.size(); ++i) names.emplace_back(m_open->index.name(m_open->index[i]));
    return names;
}

bool Bundle::contains(std::string_view name) const {
    m_thread.check();
    return m_open && m_open->find(name).has_value();
}

std::shared_ptr<Asset> Bundle::load_asset(std::string_view name) {
    m_thread.check();
    if (!m_open) return nullptr;
    const auto record = m_open->find(name);
    if (!record) return nullptr;
    // The index's spelling, not the caller's, is used from here on. Requests that differ only in
    // case and reach the same record therefore share one cached object, and the associated data
    // gets the stored name.
    std::string asset_name(m_open->index.name(*record));
    if (auto found = m_open->loaded.find(asset_name); found != m_open->loaded.end()) return found->second;
    auto associated = bundle_format::asset_associated_data(m_open->header, record->kind, asset_name);
    auto plain = m_open->reader.read(record->offset, record->size, m_open->index.nonce(*record), associated);
    // Failures are not remembered: a later call for the same name reads and decrypts again, and
    // logs again if it fails.
    if (!plain) {
        Log::warning("Bundle " + m_label + ": asset " + asset_name + " fails authentication (damaged file)");
        return nullptr;
    }
    std::string why;
    auto asset = bundle_format::decode_asset(record->kind, asset_name, std::move(*plain), &why);
    if (!asset) {
        Log::warning("Bundle " + m_label + ": asset " + asset_name + " is malformed" +
                     (why.empty() ? "" : " (" + why + ")"));
        return nullptr;
    }
    m_open->loaded.emplace(std::move(asset_name), asset);
    return asset;
}

void Bundle::unload(bool keep_loaded_objects) {
    m_thread.check();
    if (!m_open) return;
    // The count lives in the source, which goes away with m_open, so it is saved first for
    // bytes_read() to report after unloading.
    m_bytes_read_before_unload = m_open->source->bytes_read();
    if (!keep_loaded_objects) m_open->loaded.clear();
    m_open.reset();  // assets handed out hold their own references
}

std::uint64_t Bundle::bytes_read() const {
    m_thread.check();
    return m_open ? m_open->source->bytes_read() : m_bytes_read_before_unload;
}

}  // namespace engine
