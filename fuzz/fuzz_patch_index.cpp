// The patch index reader on any bytes. Besides not crashing: what it accepts is exactly what the
// writer writes for the index it read (one spelling), every entry is found by its path and
// base, and a refusal names a line or a limit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/FuzzSupport.h"
#include "game/update/PatchIndex.h"
#include "game/update/ResourceList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto reading = patch_index::read(text);
    if (!reading.ok()) {
        if (reading.error.empty()) fuzz::broken("a refusal without a reason");
        return 0;
    }
    if (!reading.error.empty()) fuzz::broken("an accepted index with an error");
    const auto& index = *reading.index;
    if (patch_index::write(index) != text) fuzz::broken("the reader accepted another spelling than the writer's");
    for (const auto& entry : index.entries) {
        if (index.find(entry.path, entry.base_md5) != &entry)
            fuzz::broken("an entry is not found by its path and base");
        if (resource_list::path_problem(patch_index::patch_path(entry))) fuzz::broken("a patch path leaves its folder");
    }
    return 0;
}
