#pragma once
// Delta patches in the start-up update, when the deployment turns them on (delta_patches).
// The patch index beside the server's list is fetched once per download, and a file to update
// whose current copy (the downloaded one, else the packaged one) is a base the index has a
// usable patch for travels as that patch:
//   base checked (background) -> patch staged beside the target, resumable (FileDownload)
//   -> applied from the disk into a staged file beside the target (background; a bundle patch
//   is opened with the bundle key and the result sealed again) -> held to the list's size and
//   MD5, and the signed SHA-256 with list signing -> handed to UpdateStore's commits
// Anything that fails on the way (no usable entry, an HTTP error, a refused patch, bytes that
// are not the listed file, a disk error on the patch's side) drops what the patch left, is
// logged once for that file, and hands the file back to the whole-file download; no file is
// patched twice in an update.
// With list signing the index is used only when the list's signed metadata names its size and
// SHA-256 (and not asked for when it names none), and each patch is held to the SHA-256 the
// index gives it; nothing a patch makes is stored unless it is the listed and signed file.
// Without list signing nothing a patch makes is stored unless it is the listed file.
// Main thread only; the work on the bytes runs on a background lane.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/async/Steps.h"
#include "game/update/OrderedMap.h"
#include "game/update/PatchIndex.h"
#include "game/update/ResItem.h"

class UpdateStore;
namespace engine {
class Lane;
}
namespace list_metadata {
struct ListMetadata;
}

class UpdatePatches {
public:
    struct Context {
        std::string base_url;                  // the resource base address, ending with "/"
        std::string list_name;                 // "Version.txt"
        std::string list_version;              // its version line
        std::string data_root;                 // the writable data folder
        std::string packaged_root;             // the packaged bundle folder; empty when it is no folder
        const OrderedMap* packaged = nullptr;  // path -> MD5 of the packaged list
        const OrderedMap* recorded = nullptr;  // path -> MD5 of the downloaded copies
        std::shared_ptr<const list_metadata::ListMetadata> metadata;  // with list signing
        std::string bundle_key;
        double timeout_seconds = 120;
        int window_log_max = 27;
    };

    // What one file will be made from.
    struct Plan {
        ResItem item;
        patch_index::Entry entry;
        std::string base_file;
        std::string url;            // of the patch
        std::string signed_sha256;  // of the file, with list signing (hex); else empty
    };

    explicit UpdatePatches(Context context);
    ~UpdatePatches();
    UpdatePatches(const UpdatePatches&) = delete;
    UpdatePatches& operator=(const UpdatePatches&) = delete;

    // Whether any of the files has a copy a patch could start from (else the index is not
    // worth a request).
    bool worth_asking(const std::vector<ResItem>& items) const;
    // Fetches and checks the index, once; ends when it is taken or given up (logged once).
    engine::Steps FetchIndex();
    bool has_index() const { return m_index.has_value(); }

    // The patch route for `item`, or nothing (the whole file). Asked once per file: a second
    // call for the same path (a retried download) gives nothing.
    std::optional<Plan> plan_for(const ResItem& item);
    // Runs a plan to its end on the caller's component: `stored` once the patched file was
    // handed to the store, `whole` when the file must come whole after all; neither when the
    // store failed (reported by the store; the update stops there).
    engine::Steps Run(Plan plan, UpdateStore& store, std::function<void()> stored, std::function<void()> whole);

private:
    struct Base {
        std::string file;
        std::string md5;
    };
    std::vector<Base> bases_of(const std::string& path) const;
    // Why an entry cannot make the listed file from this copy, or nothing.
    std::optional<std::string> unusable(const patch_index::Entry& entry, const ResItem& item,
                                        const std::string& base_file) const;
    void NotUsed(const std::string& path, const std::string& reason) const;

    Context m_context;
    std::optional<patch_index::PatchIndex> m_index;
    bool m_asked = false;
    std::set<std::string> m_planned;
    std::shared_ptr<engine::Lane> m_lane;
};
