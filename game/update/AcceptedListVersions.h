#pragma once
// The highest signed version of each resource list this install has accepted, kept durably so
// that an older signed list is refused as a rollback after a restart. Kept in the preferences
// store under keys that start with "/" (no resource path can, so no on-demand record takes
// them), apart from the local download record, which an update rewrites while it replaces the
// recorded files. An app update's packaged list counts as accepted: its version is a floor too.
// Main thread only, like the store's other users.
#include <optional>
#include <string>
#include <string_view>

#include "engine/prefs/Prefs.h"

class AcceptedListVersions {
public:
    explicit AcceptedListVersions(engine::PreferencesStore& store) : m_store(store) {}

    // The lowest version the list may carry now: the higher of the accepted one and the
    // packaged list's version (when given); nothing when neither is known. A stored text that
    // is not a version text counts as none.
    std::optional<std::string> lowest_allowed(std::string_view list_name,
                                              std::optional<std::string_view> packaged_version = std::nullopt) const;
    // Records the version of an accepted list; a version lower than the recorded one leaves the
    // record as it is. FormatError when the text is not a version text.
    void accept(std::string_view list_name, std::string_view version);

    // The preferences key of a list's record.
    static std::string key_of(std::string_view list_name);

private:
    std::optional<std::string> accepted(std::string_view list_name) const;

    engine::PreferencesStore& m_store;
};
