#pragma once
// Stores the downloaded files of one update below a root folder (the writable data folder).
// A file is received into a staged file beside its target, or into memory when small, checked
// by its owner, then committed in the background while the next one arrives; a folder is
// created only where it lies inside the root, whatever symbolic links below the root point
// at. The first failure (operation, path and the system's reason) is kept and reported once
// through the owner's reporter; after it nothing more is stored. Several files may be received
// at once; they are committed one by one, in the order they are handed over. Main thread only.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/fs/CommitQueue.h"
#include "engine/http/FileDownload.h"
#include "game/update/OrderedMap.h"
#include "game/update/ResItem.h"

class UpdateStore {
public:
    struct Failure {
        std::string operation;  // "prepare", "create folder", "write", "commit", ...
        std::string path;
        std::string reason;  // the error's type and the system's message
        // "<reason> (<operation> <path>)"
        std::string describe() const;
    };
    using Reporter = std::function<void(const Failure&)>;

    // `root` must not be empty. With `within`, the root itself must lie inside that folder
    // too (the on-demand folder inside the data folder), links resolved.
    UpdateStore(std::string root, Reporter report, std::string within = {});
    ~UpdateStore();
    UpdateStore(const UpdateStore&) = delete;
    UpdateStore& operator=(const UpdateStore&) = delete;

    const std::string& root() const { return m_root; }
    // root + "/" + path
    std::string target_of(std::string_view path) const;

    // Before the first file of an update: removes the temporary files a killed process left
    // beside the files about to be written, and the record `record_name` when this update
    // replaces a file it lists (were the update cut short, the next start against a server at
    // the recorded version would take the new bytes for the recorded ones). The files' folders
    // are then made on a worker thread: a folder it made (inside the root) costs the frame
    // nothing when its first file is staged; any other is made then, as without it.
    bool begin(const std::string& record_name, const std::vector<ResItem>& items, const OrderedMap& recorded);

    // A sink that receives the file at `path` (below the root) of `size` bytes, never more; a
    // small body stays in memory, a large one goes to a staged file. With `resume`, the bytes
    // go to a staged file that keeps them across attempts and restarts, continued when the
    // identity is the same (FileDownload::resumable). Absent, the failure reported, when it
    // cannot be made or an earlier store failed.
    std::shared_ptr<engine::FileDownload> stage(
        std::string_view path, std::int64_t size,
        engine::FileDownload::Digests digests = engine::FileDownload::Digests::Md5,
        std::optional<engine::FileDownload::Identity> resume = std::nullopt);
    // Removes the bytes that resumable downloads kept below the root for any other path than
    // `resumable` (entries no longer listed, or no longer resumed). Not a failed store when it
    // cannot: such bytes are never continued for another identity.
    void drop_kept_bytes_except(const std::vector<std::string>& resumable);
    // Whether the disk aborted the transfer into `received` (reported when it did): a failed
    // store, not a failed download.
    bool aborted(const engine::FileDownload& received);
    // Ends a received body; absent when it could not be written, the failure reported.
    std::optional<engine::FileDownload::Result> finish(engine::FileDownload& received);
    // Hands a received and checked file to the background commits; false, and nothing
    // handed over, once a store failed.
    bool commit(engine::FileDownload& received);
    // For a file made here rather than received (a patched one): the folder of `path` (below
    // the root) made, refusing one outside the root; the target, or absent, the failure
    // reported, when it cannot be or an earlier store failed.
    std::optional<std::string> prepare(std::string_view path);
    // Hands a file staged beside its target and checked by its owner to the background
    // commits; false, and nothing handed over, once a store failed.
    bool commit(engine::files::StagedFile file);
    // Stores bytes at `path` (below the root) now, whole or not at all.
    bool write(std::string_view path, const std::vector<std::uint8_t>& bytes);
    // Hands bytes for `path` (below the root, its folder existing) to the background commits,
    // to be put in place after everything handed over before; false once a store failed.
    bool commit_bytes(std::string_view path, std::vector<std::uint8_t> bytes);

    // Every commit handed over has finished (it never waits: the frame goes on).
    bool idle() const;
    // The background commits can take more: a producer that can outrun the disk asks before
    // it fetches more, so the memory and descriptors held stay bounded.
    bool has_room() const;
    // False once anything failed, the first failure then reported (once). Only when idle and
    // sound is every file handed over stored.
    bool sound();
    const std::optional<Failure>& failure() const { return m_failure; }

private:
    // Creates the folder of `target`, refusing one that would lie outside the root.
    void prepare_folder_of(const std::string& target) const;
    // begin()'s folders (the root's own excepted) handed to a worker thread to make.
    void make_folders_in_background(const std::map<std::string, std::vector<std::string>>& by_folder);
    bool made_in_background(const std::string& folder) const;
    void fail(std::string operation, std::string path, std::string reason);
    engine::files::CommitQueue& commits();

    std::string m_root;
    std::string m_within;
    // Folders already found to lie in the root, and there, during this update: resolving every
    // path's links and asking for the folder again cost the frame more than the rest of a small
    // file's store. One removed meanwhile fails the file's staging or commit instead.
    mutable std::unordered_set<std::string> m_ready;
    // The folders begin() had made in the background, each flagged once it is there.
    struct FoldersMade {
        std::vector<std::string> folders;
        std::unique_ptr<std::atomic<bool>[]> made;
    };
    std::shared_ptr<FoldersMade> m_made;
    std::unordered_map<std::string, std::size_t> m_made_at;  // folder -> its index in m_made
    mutable bool m_root_inside = false;
    Reporter m_report;
    std::unique_ptr<engine::files::CommitQueue> m_commits;
    std::optional<Failure> m_failure;
};
