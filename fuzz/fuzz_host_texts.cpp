// The host's texts as the app reads them: the client information and the configuration, mapped
// leniently onto their records. Text that is not JSON is refused with a JsonParseError, JSON
// that is not an object with a JsonTypeError; otherwise each member of the wrong type is
// reported once, by name, and the record written back reads back the same.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "engine/json/Json.h"
#include "fuzz/FuzzSupport.h"
#include "sdk/ClientInfo.h"
#include "sdk/SdkMgr.h"

namespace {

namespace json = engine::json;

struct MemberNames {
    std::set<std::string> names;
    template <class T>
    void operator()(const char* name, T&) {
        names.insert(name);
    }
};

// The member names of a record.
template <class Record>
std::set<std::string> members_of() {
    MemberNames names;
    Record record;
    record.fields(names);
    return names.names;
}

template <class Record>
void check(const json::Json& tree) {
    static const std::set<std::string> members = members_of<Record>();
    Record record;
    std::set<std::string> reported;
    try {
        json::map_onto_leniently(tree, record, [&](const json::JsonTypeError& error) {
            const std::string message = error.what();
            const auto open = message.find('"');
            const auto close = message.find('"', open + 1);
            if (open == std::string::npos || close == std::string::npos) fuzz::broken("a report names no member");
            const std::string name = message.substr(open + 1, close - open - 1);
            if (!members.count(name)) fuzz::broken("a report names a member the record does not have");
            if (!reported.insert(name).second) fuzz::broken("a member is reported twice");
        });
    } catch (const json::JsonTypeError&) {
        if (tree.is_object()) fuzz::broken("an object was refused");
        return;
    }
    if (!tree.is_object()) fuzz::broken("a text that is no object was mapped");
    const std::string written = json::to_text(record);
    if (json::to_text(json::from_text<Record>(written)) != written) fuzz::broken("the record does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::install_discard_sink();
    const std::string text(reinterpret_cast<const char*>(data), size);
    json::Json tree;
    try {
        tree = json::parse(text, "the host's client information");
    } catch (const json::JsonParseError&) {
        return 0;
    }
    check<ClientInfo>(tree);
    check<SdkMgr::ConfmeData>(tree);
    return 0;
}
