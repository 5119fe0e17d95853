#pragma once
// The version check's MD5 comparison as a function of what it reads: the resource server's
// list, the packaged list, the local download record and the downloaded copies in the data
// folder (asked through LocalFiles). It changes nothing: its Outcome says which entries need
// an update, what the record gains and loses, and the lines the comparison logs, in order;
// VersionMgr applies it on the main thread. It may run on any thread while nothing writes
// what it reads.
#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "game/update/LogLines.h"
#include "game/update/OrderedMap.h"
#include "game/update/ResItem.h"
#include "game/update/ResourceList.h"

namespace list_comparison {

// The downloaded copies, by their path in the data folder.
class LocalFiles {
public:
    virtual ~LocalFiles() = default;
    virtual bool exists(const std::string& path) const = 0;
    // Whether the folder is there: below a missing one no file is asked about.
    virtual bool folder_exists(const std::string& path) const = 0;
    // 32 lower-case hexadecimal digits; the file system's error when the file cannot be read.
    virtual std::string md5_hex(const std::string& path) const = 0;
};

struct Outcome {
    std::vector<ResItem> need_update;     // in list order
    std::vector<std::uint32_t> recorded;  // entries whose downloaded copy is current: the record gets their MD5
    std::vector<std::string> shadowed;    // recorded paths whose packaged copy is current again
    LogLines log;                         // every line, the count of need_update last
    std::exception_ptr error;             // a downloaded copy that could not be read ended it there
    bool stopped = false;                 // `stop` was raised: the outcome is partial
};

// The lists read as the check reads them, off the main thread: what was read before an error
// is kept with the error, as the readers keep it.
struct ServerListReading {
    resource_list::ServerList list;
    LogLines log;  // the refused entries, for the game's and the engine's log
    std::exception_ptr error;
};
ServerListReading read_server_list(ListText text, std::string base);

struct MapReading {
    OrderedMap map;
    std::optional<std::string> version;
    std::exception_ptr error;
};
// Each adds to `map`.
MapReading read_packaged_list(ListText text, OrderedMap map);
MapReading read_local_record(ListText text, OrderedMap map);

// Compares every entry of `server`, in order. `root` is the data folder followed by "/".
// An entry whose packaged MD5 is the list's needs nothing and its copy is never read; any
// other entry is current when its downloaded copy has the list's MD5, and needs an update
// otherwise. `stop` is looked at between entries.
Outcome compare(const resource_list::ServerList& server, const OrderedMap& packaged, const OrderedMap& record,
                const std::string& root, const LocalFiles& files, const std::atomic<bool>* stop = nullptr);

}  // namespace list_comparison
