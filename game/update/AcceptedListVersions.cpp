/*
 * Keeps a version floor for each list in the preferences store. Reads go through accepted(), which
 * checks the stored text again, so a damaged record behaves like a missing one. accept() writes
 * only when the new version is higher, so it does not lower a readable record.
 */
#include "game/update/AcceptedListVersions.h"

#include "engine/core/Errors.h"
#include "game/update/ResourceList.h"
#include "game/update/VersionMgr.h"

std::string AcceptedListVersions::key_of(std::string_view list_name) {
    return "/signed-lists/" + std::string(list_name) + "/highest-version";
}

std::optional<std::string> AcceptedListVersions::accepted(std::string_view list_name) const {
    auto stored = m_store.get(key_of(list_name));
    if (!stored || !is_version_text(*stored)) return std::nullopt;
    return stored;
}

std::optional<std::string> AcceptedListVersions::lowest_allowed(
    std::string_view list_name, std::optional<std::string_view> packaged_version) const {
    auto lowest = accepted(list_name);
    if (packaged_version && is_version_text(*packaged_version) &&
        (!lowest || compare_version_texts(*packaged_version, *lowest) > 0))
        lowest = std::string(*packaged_version);
    return lowest;
}

void AcceptedListVersions::accept(std::string_view list_name, std::string_view version) {
    if (!is_version_text(version))
        throw engine::FormatError("the version to accept for " + resource_list::printable(list_name) +
                                  " is not a version text");
    auto recorded = accepted(list_name);
    // An equal version also returns here, so accepting the same list twice writes once; a record
    // that is not a version text counts as none and is replaced.
    if (recorded && compare_version_texts(version, *recorded) <= 0) return;
    m_store.set(key_of(list_name), version);
}
