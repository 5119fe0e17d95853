/*
 * Puts an update's files in place below one root folder and folds disk errors into a single
 * recorded failure. begin() clears leftovers and has a worker make the folders; stage() or
 * prepare() then checks a file's folder and yields its target, and finish() and commit() pass the
 * received file to a queue that stores it on its own thread. A commit that returns true is
 * therefore only queued. Its error surfaces later, when sound() takes the queue's first failure,
 * so the last word comes from sound() once idle() holds. After a failure the store accepts no more
 * files.
 */
#include "game/update/UpdateStore.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "engine/async/Workers.h"
#include "engine/core/Errors.h"
#include "engine/fs/Files.h"
#include "engine/log/Log.h"
#include "game/launch/Debug.h"

namespace {

namespace fs = std::filesystem;

// Whether `inner` lies in `outer` once every link in either is followed.
bool lies_in(const std::string& inner, const std::string& outer) {
    // weakly_canonical also accepts a path whose tail does not exist yet, so a folder can be
    // tested before it is made.
    const auto resolved_outer = fs::weakly_canonical(fs::absolute(outer));
    const auto resolved_inner = fs::weakly_canonical(fs::absolute(inner));
    // Whole path components are compared, not characters: for outer /data/a, inner /data/a/b uses
    // up all of outer and passes, while /data/ab differs at the last component and fails. A folder
    // lies in itself.
    auto [outer_end, inner_at] =
        std::mismatch(resolved_outer.begin(), resolved_outer.end(), resolved_inner.begin(), resolved_inner.end());
    return outer_end == resolved_outer.end();
}

// Makes the folders, in order, inside `root` only (which must lie in `within`, when given);
// flags each one that is there. What cannot be made is left for the frame thread to find.
void make_folders(const std::string& root, const std::string& within, const std::vector<std::string>& folders,
                  std::atomic<bool>* made) {
    try {
        if (!within.empty() && !lies_in(root, within)) return;
    } catch (...) {
        // No flag is set here, so prepare_folder_of() repeats the check on the calling thread,
        // where the error can be reported.
        return;
    }
    for (std::size_t i = 0; i < folders.size(); ++i) {
        try {
            if (!lies_in(folders[i], root)) continue;
            if (!engine::files::is_directory(folders[i])) engine::files::create_directories(folders[i]);
            // Release pairs with the acquire in made_in_background(): whoever reads true also sees
            // the folder made.
            made[i].store(true, std::memory_order_release);
        } catch (...) {
        }
    }
}

}  // namespace

std::string UpdateStore::Failure::describe() const { return reason + " (" + operation + " " + path + ")"; }

UpdateStore::UpdateStore(std::string root, Reporter report, std::string within)
    : m_root(std::move(root)), m_within(std::move(within)), m_report(std::move(report)) {
    // With an empty root, target_of("a/b") would give "/a/b", a path at the top of the file
    // system.
    if (m_root.empty()) throw engine::IoError("no folder to store the update in");
}

UpdateStore::~UpdateStore() = default;

std::string UpdateStore::target_of(std::string_view path) const { return m_root + "/" + std::string(path); }

void UpdateStore::fail(std::string operation, std::string path, std::string reason) {
    if (m_failure) return;  // the first failure stopped the update; later ones follow from it
    // Set before the reporter runs, so a reporter that calls back into the store already finds it
    // failed.
    m_failure = Failure{std::move(operation), std::move(path), std::move(reason)};
    if (m_report) m_report(*m_failure);
}

bool UpdateStore::begin(const std::string& record_name, const std::vector<ResItem>& items, const OrderedMap& recorded) {
    try {
        // The record's own name is listed under the root, so its leftover temporary is cleared
        // even when there are no items.
        std::map<std::string, std::vector<std::string>> names_by_folder{{m_root, {record_name}}};
        bool replaces_recorded = false;
        for (const auto& item : items) {
            const std::string path = target_of(*item.res_path);
            const std::string name = path.substr(path.find_last_of('/') + 1);
            auto& names = names_by_folder[engine::files::parent_of(path)];
            names.push_back(name);
            // A resumable download's note of its kept bytes is written through a temporary too.
            names.push_back("." + name + ".part-of");
            replaces_recorded = replaces_recorded || recorded.has(*item.res_path);
        }
        for (const auto& [folder, names] : names_by_folder) engine::files::remove_abandoned_temporaries(folder, names);
        make_folders_in_background(names_by_folder);
        const std::string record = target_of(record_name);
        // The record goes before any listed file is replaced: an update cut short then leaves no
        // record that still gives the old contents.
        if (replaces_recorded && engine::files::is_file(record)) {
            engine::files::remove(record);
            Debug::Log("Local download record removed: this update replaces files it lists");
        }
        return true;
    } catch (...) {
        fail("prepare", m_root, engine::describe_current_exception());
        return false;
    }
}

// Each folder's place in made->folders is also the place of its flag, and m_made_at maps the name
// to it. The root is skipped, as prepare_folder_of() handles it directly. The job shares ownership
// of the batch and copies both paths, so it does not depend on the store living on or keeping this
// batch.
void UpdateStore::make_folders_in_background(const std::map<std::string, std::vector<std::string>>& by_folder) {
    auto made = std::make_shared<FoldersMade>();
    m_made_at.clear();
    for (const auto& entry : by_folder) {
        if (entry.first == m_root || m_ready.contains(entry.first)) continue;
        m_made_at.emplace(entry.first, made->folders.size());
        made->folders.push_back(entry.first);
    }
    // Dropped before the early return, so an old batch's flags are not read through the emptied
    // index.
    m_made.reset();
    if (made->folders.empty()) return;
    made->made = std::make_unique<std::atomic<bool>[]>(made->folders.size());
    m_made = made;
    engine::Workers::shared().post(
        [made, root = m_root, within = m_within] { make_folders(root, within, made->folders, made->made.get()); });
}

// False means not known to be made, whether pending, failed or not in the batch; the caller then
// does the work itself.
bool UpdateStore::made_in_background(const std::string& folder) const {
    if (!m_made) return false;
    const auto found = m_made_at.find(folder);
    return found != m_made_at.end() && m_made->made[found->second].load(std::memory_order_acquire);
}

void UpdateStore::prepare_folder_of(const std::string& target) const {
    // The list's paths are checked when read, but a link below the root must not lead out.
    const std::string folder = engine::files::parent_of(target);
    // The root is checked once, ahead of both shortcuts below, because the worker leaves its flags
    // unset without saying why.
    if (!m_root_inside && !m_within.empty() && !lies_in(m_root, m_within))
        throw engine::IoError("\"" + m_root + "\" lies outside the data folder");
    m_root_inside = true;
    if (m_ready.contains(folder)) return;
    // Made by the worker, inside the root: nothing to ask the disk.
    if (made_in_background(folder)) {
        m_ready.insert(folder);
        return;
    }
    // Tested before creating, since create_directories would follow a link and make folders
    // outside the root.
    if (!lies_in(folder, m_root)) throw engine::IoError("\"" + target + "\" lies outside the data folder");
    if (!engine::files::is_directory(folder)) engine::files::create_directories(folder);
    m_ready.insert(folder);
}

// Null means the store has failed and the failure is recorded. With `resume`, `size` is not used:
// the identity describes the expected file.
std::shared_ptr<engine::FileDownload> UpdateStore::stage(std::string_view path, std::int64_t size,
                                                         engine::FileDownload::Digests digests,
                                                         std::optional<engine::FileDownload::Identity> resume) {
    const std::string target = target_of(path);
    if (!sound()) return nullptr;
    try {
        prepare_folder_of(target);
    } catch (...) {
        fail("create folder", target, engine::describe_current_exception());
        return nullptr;
    }
    // A file that cannot be staged is a failed store: received into memory instead, it could
    // not be stored either, and its size would not be bounded by the disk.
    try {
        if (resume) return engine::FileDownload::resumable(target, std::move(*resume), digests);
        return std::make_shared<engine::FileDownload>(target, size, digests);
    } catch (...) {
        fail("stage", target, engine::describe_current_exception());
        return nullptr;
    }
}

std::optional<engine::FileDownload::Result> UpdateStore::finish(engine::FileDownload& received) {
    try {
        return received.finish();
    } catch (...) {
        fail("write", received.target(), engine::describe_current_exception());
        return std::nullopt;
    }
}

// For callers that stage files themselves, as UpdatePatches::Run does with the patch and its
// result beside this target.
std::optional<std::string> UpdateStore::prepare(std::string_view path) {
    const std::string target = target_of(path);
    if (!sound()) return std::nullopt;
    try {
        prepare_folder_of(target);
        return target;
    } catch (...) {
        fail("create folder", target, engine::describe_current_exception());
        return std::nullopt;
    }
}

bool UpdateStore::commit(engine::files::StagedFile file) {
    if (!sound()) return false;
    // Copied first, because `file` may already be moved from when the failure is described.
    const std::string target = file.target();
    try {
        commits().submit(std::move(file));
        return true;
    } catch (...) {
        fail("commit", target, engine::describe_current_exception());
        return false;
    }
}

bool UpdateStore::commit(engine::FileDownload& received) {
    // After a failed store nothing more is put in place.
    if (!sound()) return false;
    try {
        received.store_with(commits());
        return true;
    } catch (...) {
        fail("commit", received.target(), engine::describe_current_exception());
        return false;
    }
}

// Made on the first commit; until then has_room(), idle() and sound() take the absent queue as
// having nothing pending.
engine::files::CommitQueue& UpdateStore::commits() {
    // One thread: files are put in place in the order they were handed over, and none after
    // one that failed.
    if (!m_commits)
        m_commits = std::make_unique<engine::files::CommitQueue>(
            1, 1024, 32 << 20, engine::files::CommitQueue::AfterFailure::StoreNothingMore);
    return *m_commits;
}

// Shares the queue with the staged files, so these bytes land after everything committed earlier,
// and not at all if one of those failed.
bool UpdateStore::commit_bytes(std::string_view path, std::vector<std::uint8_t> bytes) {
    const std::string target = target_of(path);
    if (!sound()) return false;
    try {
        commits().submit(target, std::move(bytes));
        return true;
    } catch (...) {
        fail("commit", target, engine::describe_current_exception());
        return false;
    }
}

bool UpdateStore::has_room() const { return !m_commits || m_commits->has_room(); }

// Kept patch bytes belong to a target ending in ".patch", so they survive only if `resumable`
// lists that name too. A failed removal is just a warning and leaves the store sound.
void UpdateStore::drop_kept_bytes_except(const std::vector<std::string>& resumable) {
    std::set<std::string> keep;
    for (const auto& path : resumable) keep.insert(target_of(path));
    for (const auto& target : engine::FileDownload::kept_targets(m_root)) {
        if (keep.contains(target)) continue;
        try {
            engine::FileDownload::remove_kept(target);
            Debug::Log("Kept bytes removed: " + target);
        } catch (...) {
            engine::Log::warning("Update: cannot remove the kept bytes of " + target + ": " +
                                 engine::describe_current_exception());
        }
    }
}

// Writes at once on the calling thread, past the queue: a file committed earlier may still land
// after this one.
bool UpdateStore::write(std::string_view path, const std::vector<std::uint8_t>& bytes) {
    const std::string target = target_of(path);
    if (!sound()) return false;
    try {
        prepare_folder_of(target);
    } catch (...) {
        fail("create folder", target, engine::describe_current_exception());
        return false;
    }
    try {
        engine::files::write_atomic(target, bytes);
        return true;
    } catch (...) {
        fail("write", target, engine::describe_current_exception());
        return false;
    }
}

bool UpdateStore::idle() const { return !m_commits || m_commits->idle(); }

// Tells a disk error from a failed transfer: only the former fails the store.
bool UpdateStore::aborted(const engine::FileDownload& received) {
    auto error = received.disk_error();
    if (!error) return false;
    fail("write", received.target(), *error);
    return true;
}

// Queue failures are picked up here, so the reporter runs on the calling thread and not on the
// commit thread.
bool UpdateStore::sound() {
    if (m_failure) return false;
    if (!m_commits) return true;
    auto failure = m_commits->first_failure();
    if (!failure) return true;
    fail(failure->operation, failure->target, failure->reason);
    return false;
}
