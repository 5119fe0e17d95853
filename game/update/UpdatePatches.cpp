#include "game/update/UpdatePatches.h"

#include <atomic>
#include <utility>

#include "engine/async/Workers.h"
#include "engine/bundle/ByteSource.h"
#include "engine/core/Engine.h"
#include "engine/core/Errors.h"
#include "engine/fs/Files.h"
#include "engine/fs/Sha256.h"
#include "engine/http/FileDownload.h"
#include "engine/http/HttpClient.h"
#include "engine/log/Log.h"
#include "engine/patch/BundlePatch.h"
#include "engine/patch/PatchApplier.h"
#include "game/launch/Debug.h"
#include "game/update/ListMetadata.h"
#include "game/update/ResourceAddress.h"
#include "game/update/UpdateStore.h"

namespace {

// A job run on a background lane, its outcome read on the main thread once done() holds.
template <class T>
struct Background {
    std::optional<T> value;
    std::string error;
    std::atomic<bool> finished{false};
    bool done() const { return finished.load(); }
};

template <class T, class Job>
std::shared_ptr<Background<T>> run_in_background(engine::Lane& lane, Job job) {
    auto state = std::make_shared<Background<T>>();
    lane.post([state, job = std::move(job)]() mutable {
        try {
            state->value.emplace(job());
        } catch (...) {
            state->error = engine::describe_current_exception();
        }
        state->finished = true;
    });
    return state;
}

struct Applied {
    engine::files::StagedFile file;
    engine::patch::PatchApplier::Result result;
};

// Background: the patch staged at `patch_file` applied to the base, into a staged file beside
// `target`; the staged patch is removed either way.
Applied apply_staged_patch(const UpdatePatches::Plan& plan, const std::string& target, const std::string& patch_target,
                           const std::string& patch_file, const std::string& key, int window_log_max) {
    struct RemoveKept {
        const std::string& target;
        ~RemoveKept() {
            try {
                engine::FileDownload::remove_kept(target);
            } catch (...) {
            }
        }
    } remove_kept{patch_target};
    engine::files::StagedFile out(target);
    auto source = engine::FileByteSource::open(patch_file);
    if (!source) throw engine::IoError("the staged patch " + patch_file + " cannot be read");
    const auto& entry = plan.entry;
    // The base was checked before the patch was asked for. The result is held to the list's size
    // and MD5, and to the signed SHA-256 with list signing, whatever the index says: what comes
    // out is stored only when it is that file.
    const engine::patch::PatchExpectation expected{entry.base_size, "", plan.item.res_size, *plan.item.res_md5,
                                                   plan.signed_sha256};
    auto write = [&out](const std::uint8_t* data, std::size_t size) { out.append(data, size); };
    Applied applied;
    if (entry.kind == patch_index::Kind::Bundle) {
        applied.result =
            engine::patch::apply_bundle_patch(plan.base_file, *source, key, expected, write, window_log_max);
    } else {
        engine::patch::PatchApplier applier(plan.base_file, expected, write, window_log_max);
        applied.result = engine::patch::apply_from(applier, *source);
    }
    out.sync_data();
    applied.file = std::move(out);
    return applied;
}

std::optional<engine::files::Sha256Digest> digest_of(const std::string& hex) {
    if (hex.size() != 64) return std::nullopt;
    engine::files::Sha256Digest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) {
        int value = 0;
        for (char c : {hex[2 * i], hex[2 * i + 1]}) {
            int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0) return std::nullopt;
            value = value * 16 + digit;
        }
        digest[i] = static_cast<std::uint8_t>(value);
    }
    return digest;
}

bool failed(const engine::HttpRequest& request) { return !request.error().empty() || !request.done(); }

}  // namespace

UpdatePatches::UpdatePatches(Context context) : m_context(std::move(context)), m_lane(engine::Lane::make()) {}

UpdatePatches::~UpdatePatches() = default;

std::vector<UpdatePatches::Base> UpdatePatches::bases_of(const std::string& path) const {
    std::vector<Base> bases;
    // The downloaded copy first: it is the one in use, and the likelier base of a recent patch.
    if (m_context.recorded)
        if (auto md5 = m_context.recorded->get(path))
            bases.push_back({m_context.data_root + "/" + path, std::string(*md5)});
    if (m_context.packaged && !m_context.packaged_root.empty())
        if (auto md5 = m_context.packaged->get(path))
            bases.push_back({m_context.packaged_root + "/" + path, std::string(*md5)});
    return bases;
}

bool UpdatePatches::worth_asking(const std::vector<ResItem>& items) const {
    bool any_base = false;
    for (const auto& item : items)
        if (!bases_of(*item.res_path).empty()) any_base = true;
    if (any_base && m_context.metadata && !m_context.metadata->patch_index) {
        // An index the list's key did not sign is never used: then it is not worth a request.
        Debug::Log("The signed list names no patch index: every file is downloaded whole");
        return false;
    }
    return any_base;
}

engine::Steps UpdatePatches::FetchIndex() {
    if (m_asked) co_return;
    m_asked = true;
    // Like its list, the index keeps its name across publications: with cache-safe addresses it
    // is asked for with a fresh value too (a patch is named by its base and result: it needs none).
    const std::string url =
        resource_address::list(m_context.base_url + m_context.list_name + std::string(patch_index::kFileSuffix));
    auto request = engine::HttpRequest::get(url);
    request->set_timeout(m_context.timeout_seconds);
    // With list signing, the signed size and SHA-256 of the index (worth_asking holds back an
    // update whose metadata names none).
    std::optional<list_metadata::SignedBytes> signed_index;
    const bool signed_list = m_context.metadata != nullptr;
    if (signed_list) signed_index = m_context.metadata->patch_index;
    std::size_t max_bytes = patch_index::kMaxFileBytes;
    // One byte over the signed size: a longer index fails its check rather than the transfer (0
    // would mean no cap).
    if (signed_index && static_cast<std::uint64_t>(signed_index->size) < max_bytes)
        max_bytes = static_cast<std::size_t>(signed_index->size) + 1;
    request->set_max_body_bytes(max_bytes);
    engine::http().send(request);
    co_await engine::until_done(request);
    if (failed(*request)) {
        // No index is the usual case of a publication without patches: worth a line, no more.
        Debug::Log("No patch index (" + request->error() + "): every file is downloaded whole");
        co_return;
    }
    // Checked and read in the background: an index may hold tens of thousands of entries.
    auto taken = run_in_background<patch_index::Reading>(*m_lane, [request, signed_list, signed_index] {
        const auto& bytes = request->bytes();
        // With list signing the index is held to its signed bytes before a line of it is read.
        if (signed_list && !signed_index) return patch_index::Reading{std::nullopt, "the signed list names none"};
        if (signed_index && (static_cast<std::int64_t>(bytes.size()) != signed_index->size ||
                             engine::files::sha256_bytes(bytes.data(), bytes.size()) != signed_index->sha256))
            return patch_index::Reading{std::nullopt, "its bytes are not the signed ones"};
        return patch_index::read(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    });
    std::function<bool()> index_taken = [taken] { return taken->done(); };
    co_await engine::wait_until(std::move(index_taken));
    std::string problem;
    if (!taken->value) problem = taken->error;
    else if (!taken->value->ok()) problem = taken->value->error;
    else if (taken->value->index->list_name != m_context.list_name ||
             taken->value->index->version != m_context.list_version)
        problem = "it is for another list or version than " + m_context.list_name + " " + m_context.list_version;
    if (!problem.empty()) {
        Debug::LogError("Patch index not used: " + problem);
        engine::Log::warning("Update: patch index not used: " + problem + "; every file is downloaded whole");
        co_return;
    }
    m_index = std::move(*taken->value->index);
    Debug::Log("Patch index: " + std::to_string(m_index->entries.size()) + " patches");
}

std::optional<std::string> UpdatePatches::unusable(const patch_index::Entry& entry, const ResItem& item,
                                                   const std::string& base_file) const {
    if (entry.result_md5 != *item.res_md5 || entry.result_size != item.res_size)
        return "it makes another file than the list names";
    if (m_context.metadata) {
        const auto* signed_file = m_context.metadata->find(entry.path);
        auto digest = digest_of(entry.result_sha256);
        if (!signed_file || !digest || *digest != signed_file->sha256)
            return "it makes another file than the signed one";
    }
    if (entry.window_log > m_context.window_log_max)
        return "it needs a window of 2^" + std::to_string(entry.window_log) + " bytes, more than the 2^" +
               std::to_string(m_context.window_log_max) + " allowed";
    if (entry.patch_size >= item.res_size) return "it is not smaller than the file";
    if (entry.kind == patch_index::Kind::Bundle && m_context.bundle_key.empty()) return "there is no bundle key";
    if (!engine::files::is_file(base_file) || engine::files::file_size(base_file) != entry.base_size)
        return "the copy it starts from is not the size it was made for";
    return std::nullopt;
}

void UpdatePatches::NotUsed(const std::string& path, const std::string& reason) const {
    Debug::Log("Patch not used for " + path + ": " + reason + "; the whole file is downloaded");
    engine::Log::warning("Update: patch for " + path + " not used: " + reason + "; the whole file is downloaded");
}

std::optional<UpdatePatches::Plan> UpdatePatches::plan_for(const ResItem& item) {
    if (!m_index) return std::nullopt;
    const std::string& path = *item.res_path;
    if (!m_planned.insert(path).second) return std::nullopt;
    std::optional<std::string> problem;
    for (const auto& base : bases_of(path)) {
        const auto* entry = m_index->find(path, base.md5);
        if (!entry) continue;
        problem = unusable(*entry, item, base.file);
        if (problem) continue;
        std::string signed_sha256;
        if (m_context.metadata)  // unusable() made sure the path is signed
            signed_sha256 = engine::files::sha256_hex(m_context.metadata->find(path)->sha256);
        return Plan{item, *entry, base.file, m_context.base_url + patch_index::patch_path(*entry), signed_sha256};
    }
    if (problem) NotUsed(path, *problem);
    return std::nullopt;
}

engine::Steps UpdatePatches::Run(Plan plan, UpdateStore& store, std::function<void()> stored,
                                 std::function<void()> whole) {
    const std::string& path = *plan.item.res_path;
    auto fall_back = [&](const std::string& reason) {
        NotUsed(path, reason);
        whole();
    };
    auto target = store.prepare(path);
    if (!target) co_return;  // the store failed: the update stops there

    // The copy on disk may have changed since it was recorded: then no patch is asked for.
    auto checked = run_in_background<bool>(*m_lane, [file = plan.base_file, md5 = plan.entry.base_md5] {
        return engine::files::md5_file_hex(file) == md5;
    });
    std::function<bool()> base_checked = [checked] { return checked->done(); };
    co_await engine::wait_until(std::move(base_checked));
    if (!checked->value || !*checked->value) {
        fall_back(checked->error.empty() ? "the copy it starts from has changed" : checked->error);
        co_return;
    }

    // The patch is staged beside the target under a name of its own, kept across restarts.
    const std::string patch_target = *target + ".patch";
    std::shared_ptr<engine::FileDownload> sink;
    try {
        sink = engine::FileDownload::resumable(
            patch_target, {plan.url, plan.entry.patch_size, plan.entry.patch_md5},
            m_context.metadata ? engine::FileDownload::Digests::Md5AndSha256 : engine::FileDownload::Digests::Md5);
    } catch (...) {
        fall_back("it cannot be staged: " + engine::describe_current_exception());
        co_return;
    }
    Debug::Log("Begin download patch " + plan.url);
    auto request = engine::HttpRequest::get(plan.url);
    request->set_body_sink(sink);
    engine::http().send(request);
    co_await engine::until_done(request);
    std::optional<engine::FileDownload::Result> received;
    std::string problem;
    if (failed(*request)) {
        problem = "its download failed: " + request->error();
    } else {
        try {
            received = sink->finish();
            // With list signing the index is signed, and so the patch's SHA-256 in it.
            if (received->size != plan.entry.patch_size || received->md5_hex != plan.entry.patch_md5 ||
                (m_context.metadata && (!received->sha256 || received->sha256 != digest_of(plan.entry.patch_sha256))))
                problem = "the patch that came is not the one its index names";
        } catch (...) {
            problem = "it could not be staged: " + engine::describe_current_exception();
        }
    }
    sink.reset();
    if (!problem.empty()) {
        // This update takes the file whole now: the patch's bytes are of no more use.
        m_lane->post([patch_target] {
            try {
                engine::FileDownload::remove_kept(patch_target);
            } catch (...) {
            }
        });
        fall_back(problem);
        co_return;
    }

    auto applied = run_in_background<Applied>(
        *m_lane, [plan, target = *target, patch_target, key = m_context.bundle_key, window = m_context.window_log_max] {
            return apply_staged_patch(plan, target, patch_target, engine::FileDownload::kept_path(patch_target), key,
                                      window);
        });
    std::function<bool()> patch_applied = [applied] { return applied->done(); };
    co_await engine::wait_until(std::move(patch_applied));
    if (!applied->value) {
        fall_back(applied->error);
        co_return;
    }
    if (!store.commit(std::move(applied->value->file))) co_return;
    const std::string saved =
        path + ": " + std::to_string(plan.entry.patch_size) + " bytes instead of " + std::to_string(plan.item.res_size);
    Debug::Log("Patched " + saved);
    engine::Log::info("Update: patched " + saved);
    stored();
}
