/*
 * Decides what an upload sends, removes and keeps, from a description of the local publication and
 * one of the remote, without touching either. plan_upload sorts the files into new, changed, top,
 * stale and prunable ones and prepares the next manifest. Manifests are numbered text files in the
 * history folder: manifest_path and manifest_number convert between number and name, and
 * manifest_text writes what read_manifest reads back. Pruning relies on the caller having read the
 * manifests of the publications to keep.
 */
#include "tools/upload/UploadPlan.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <stdexcept>

#include "game/update/ResourceList.h"

namespace tools::upload {

// The order is the order of sending, with the list last, and callers take [0] as the patch index.
std::vector<std::string> top_file_names(const std::string& list_name) {
    return {list_name + ".patches", list_name + ".sig", list_name};
}

std::string manifest_path(long long number) {
    char name[32];
    // Pads to eight digits: 42 gives "/00000042.txt". manifest_number expects that width.
    std::snprintf(name, sizeof name, "/%08lld.txt", number);
    // Appended piece by piece: GCC 12 at -O2 warns falsely about the one-expression form.
    std::string path(kHistoryFolder);
    path += name;
    return path;
}

std::optional<long long> manifest_number(std::string_view path) {
    std::string_view prefix = kHistoryFolder;
    // Length, folder, slash and ending must all fit, so other files in the history folder are
    // passed over and not taken for manifests.
    if (path.size() != prefix.size() + 1 + 8 + 4 || path.substr(0, prefix.size()) != prefix ||
        path[prefix.size()] != '/' || path.substr(path.size() - 4) != ".txt")
        return std::nullopt;
    std::string_view digits = path.substr(prefix.size() + 1, 8);
    long long number = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // from_chars may stop early, so `end` must have reached the last digit; it also takes a minus
    // sign, hence the test for negative numbers.
    if (error != std::errc() || end != digits.data() + digits.size() || number < 0) return std::nullopt;
    return number;
}

std::string manifest_text(const Publication& publication) {
    std::vector<std::string> paths;
    for (const auto* group : {&publication.payload, &publication.top})
        for (const auto& file : *group) paths.push_back(file.path);
    // Sorted, so the text does not depend on the order in which the files were collected.
    std::sort(paths.begin(), paths.end());
    std::string text(kManifestMagic);
    text += "\nlist " + publication.list_name;
    text += "\nversion " + publication.version;
    text += "\nfiles " + std::to_string(paths.size()) + "\n";
    for (const auto& path : paths) text += path + "\n";
    return text;
}

std::set<std::string> read_manifest(std::string_view text) {
    if (text.size() > kMaxManifestBytes) throw std::runtime_error("an upload manifest is larger than 32 MiB");
    std::vector<std::string_view> lines;
    resource_list::for_each_line(text, [&](std::string_view line) { lines.push_back(line); });
    if (lines.size() < 4 || lines[0] != kManifestMagic || lines[1].substr(0, 5) != "list " ||
        lines[2].substr(0, 8) != "version " || lines[3].substr(0, 6) != "files ")
        throw std::runtime_error("an upload manifest does not begin as one");
    std::string_view count_text = lines[3].substr(6);
    std::size_t count = 0;
    auto [end, error] = std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
    // Four header lines precede the paths, so "files 3" needs seven lines in all. A manifest that
    // was cut short fails here instead of letting pruning delete the files it no longer names.
    if (error != std::errc() || end != count_text.data() + count_text.size() || count != lines.size() - 4)
        throw std::runtime_error("an upload manifest counts another number of files than it holds");
    std::set<std::string> files;
    for (std::size_t i = 4; i < lines.size(); ++i) {
        if (resource_list::path_problem(lines[i]))
            throw std::runtime_error("an upload manifest names a path outside its folder");
        files.emplace(lines[i]);
    }
    return files;
}

Plan plan_upload(const Publication& publication, const RemoteState& remote, int keep_publications) {
    if (keep_publications == 1 || keep_publications < 0)
        throw std::invalid_argument("pruning keeps at least this publication and the one before it");
    Plan plan;
    for (const auto& file : publication.payload) {
        auto held = remote.files.find(file.path);
        if (held == remote.files.end()) {
            plan.new_files.push_back(file);
            continue;
        }
        auto named = remote.named.find(file.path);
        // Skips a file only if the size in the listing and the MD5 in the remote's own list both
        // match. A file that is present but named nowhere there is sent again.
        bool same = held->second == file.size && named != remote.named.end() && named->second == file.md5;
        if (!same) {
            plan.changed_files.push_back(file);
            // Only paths that already had bytes on the remote are purged; a new file has no older
            // copy to drop.
            plan.purge.push_back(file.path);
        }
    }
    plan.top = publication.top;
    for (const auto& file : publication.top) plan.purge.push_back(file.path);
    for (const auto& name : top_file_names(publication.list_name)) {
        bool ours = std::any_of(publication.top.begin(), publication.top.end(),
                                [&](const LocalFile& file) { return file.path == name; });
        if (!ours && remote.files.count(name)) {
            plan.stale_top.push_back(name);
            plan.purge.push_back(name);
        }
    }

    // One above the highest number present, not the count, so gaps left by pruning do no harm: 5
    // and 7 give 8, and an empty history gives 1.
    long long newest =
        remote.manifests.empty() ? 0 : *std::max_element(remote.manifests.begin(), remote.manifests.end());
    plan.manifest_path = manifest_path(newest + 1);
    plan.manifest_text = manifest_text(publication);

    if (keep_publications >= 2) {
        std::set<std::string> keep;
        for (const auto* group : {&publication.payload, &publication.top})
            for (const auto& file : *group) keep.insert(file.path);
        // Files of the list served until now stay for clients that are still working from it.
        for (const auto& [path, md5] : remote.named) keep.insert(path);
        std::vector<long long> numbers = remote.manifests;
        std::sort(numbers.rbegin(), numbers.rend());
        // With keep_publications at 3 and manifests 9, 8 and 7, the files of 9 and 8 are kept and
        // so are those two manifests. Manifest 7 is pruned like any other file that is not kept.
        for (std::size_t i = 0; i < numbers.size() && i + 1 < static_cast<std::size_t>(keep_publications); ++i) {
            auto files = remote.manifest_files.find(numbers[i]);
            if (files == remote.manifest_files.end())
                throw std::logic_error("the manifest of a kept publication was not read");
            keep.insert(files->second.begin(), files->second.end());
            keep.insert(manifest_path(numbers[i]));
        }
        // Stale top files are left out because the caller removes them in an earlier step.
        for (const auto& [path, size] : remote.files)
            if (!keep.count(path) &&
                std::find(plan.stale_top.begin(), plan.stale_top.end(), path) == plan.stale_top.end())
                plan.prune.push_back(path);
    }
    return plan;
}

}  // namespace tools::upload
