#include "game/update/ListComparison.h"

#include <utility>

namespace list_comparison {

ServerListReading read_server_list(ListText text, std::string base) {
    ServerListReading reading;
    try {
        resource_list::read_server_list(
            std::move(text), std::move(base), reading.list,
            [&log = reading.log](std::string_view path, const std::string& problem) {
                const std::string shown = resource_list::printable(path);
                log.add(LogLines::Kind::Error, {"Skipped list entry \"", shown, "\": ", problem});
                log.add(LogLines::Kind::EngineWarning, {"Update: list entry \"", shown, "\" refused: ", problem});
            });
    } catch (...) {
        reading.error = std::current_exception();
    }
    return reading;
}

namespace {
template <class Read>
MapReading read_map(ListText text, OrderedMap map, Read read) {
    MapReading reading;
    reading.map = std::move(map);
    try {
        read(std::move(text), reading.map, reading.version);
    } catch (...) {
        reading.error = std::current_exception();
    }
    return reading;
}
}  // namespace

MapReading read_packaged_list(ListText text, OrderedMap map) {
    return read_map(std::move(text), std::move(map), [](ListText t, OrderedMap& m, std::optional<std::string>& v) {
        resource_list::read_packaged_list(std::move(t), m, v);
    });
}

MapReading read_local_record(ListText text, OrderedMap map) {
    return read_map(std::move(text), std::move(map), [](ListText t, OrderedMap& m, std::optional<std::string>& v) {
        resource_list::read_local_record(std::move(t), m, v);
    });
}

namespace {

// Whether a path's downloaded copy is there. The first folder of each path is looked at once:
// in a data folder without downloads none is there, and the files below it need no look each.
class CopyFinder {
public:
    CopyFinder(const std::string& root, const LocalFiles& files) : m_root(root), m_files(files) {}
    bool exists(std::string_view path, const std::string& local) {
        const std::size_t slash = path.find('/');
        if (slash != std::string_view::npos && !folder_there(path.substr(0, slash))) return false;
        return m_files.exists(local);
    }

private:
    bool folder_there(std::string_view folder) {
        for (const auto& [name, there] : m_folders)
            if (name == folder) return there;
        const bool there = m_files.folder_exists(m_root + std::string(folder));
        if (m_folders.size() < kMostFolders) m_folders.emplace_back(folder, there);
        return there;
    }
    static constexpr std::size_t kMostFolders = 64;
    const std::string& m_root;
    const LocalFiles& m_files;
    std::vector<std::pair<std::string, bool>> m_folders;
};

// How many entries ahead the loops below ask for what they will read: the lists' texts and
// tables of a long list are larger than the processor's caches.
constexpr std::size_t kAhead = 8;
constexpr std::size_t kRecordAhead = 4;

// Asks for what the lookups of the path with the hash `hashes[i]` read, if there is one. Always
// inlined, as PathIndex::prefetch is, or the optimiser would drop it.
[[gnu::always_inline]] inline void prefetch(const resource_list::ServerList& server, const OrderedMap& packaged,
                                            const std::vector<std::uint64_t>& hashes, std::size_t i,
                                            PathIndex::Fetch what) {
    if (i >= hashes.size()) return;
    server.prefetch(hashes[i], what);
    packaged.prefetch(hashes[i], what);
}

}  // namespace

Outcome compare(const resource_list::ServerList& server, const OrderedMap& packaged, const OrderedMap& record,
                const std::string& root, const LocalFiles& files, const std::atomic<bool>* stop) {
    Outcome out;
    CopyFinder copies(root, files);
    std::string local;
    std::size_t hint = static_cast<std::size_t>(-1);
    const auto& entries = server.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i + kAhead < entries.size()) __builtin_prefetch(server.path_of(entries[i + kAhead]).data());
        packaged.prefetch_entry(hint + 1 + kAhead);
        if (stop && i % 1024 == 0 && stop->load(std::memory_order_relaxed)) {
            out.stopped = true;
            return out;
        }
        const auto& entry = entries[i];
        const std::string_view p = server.path_of(entry);
        const std::string_view m = server.md5_of(entry);
        const auto packaged_md5 = packaged.get(p, hint);
        if (packaged_md5 && *packaged_md5 == m) continue;
        local.assign(root).append(p);
        try {
            if (packaged_md5) {
                if (copies.exists(p, local)) {
                    const std::string h = files.md5_hex(local);
                    out.log.add({p});
                    out.log.add({"Down:", h, " res:", m, " pack:", *packaged_md5});
                    if (h == m) {
                        out.recorded.push_back(static_cast<std::uint32_t>(i));
                        continue;
                    }
                } else {
                    out.log.add({p});
                    out.log.add({"res:|", m, "| pack:|", *packaged_md5, "|"});
                }
            } else if (copies.exists(p, local) && files.md5_hex(local) == m) {
                // A copy stored by an interrupted update is current too; record it so the loaders use it.
                out.recorded.push_back(static_cast<std::uint32_t>(i));
                continue;
            }
        } catch (...) {
            out.error = std::current_exception();
            return out;
        }
        out.log.add({"NeedUpdate:", p});
        out.need_update.push_back(server.item_of(entry));
    }
    // A recorded copy whose packaged copy is current again: an older download must not shadow
    // it. Asked of the record's entries, usually far fewer than the list's; what each path's
    // two lookups read is asked for in three steps, kRecordAhead paths apart.
    std::vector<std::string_view> recorded;
    std::vector<std::uint64_t> hashes;
    recorded.reserve(record.size());
    hashes.reserve(record.size());
    record.for_each([&](std::string_view path, std::string_view) {
        recorded.push_back(path);
        hashes.push_back(PathIndex::hash(path));
    });
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        prefetch(server, packaged, hashes, i + 3 * kRecordAhead, PathIndex::Fetch::Slot);
        prefetch(server, packaged, hashes, i + 2 * kRecordAhead, PathIndex::Fetch::Entry);
        prefetch(server, packaged, hashes, i + kRecordAhead, PathIndex::Fetch::Text);
        const std::string_view path = recorded[i];
        const auto* entry = server.find(path);
        if (!entry) continue;
        const auto packaged_md5 = packaged.get(path);
        if (packaged_md5 && *packaged_md5 == server.md5_of(*entry)) out.shadowed.emplace_back(path);
    }
    out.log.add({"listNeedUpdate Count:", std::to_string(out.need_update.size())});
    return out;
}

}  // namespace list_comparison
