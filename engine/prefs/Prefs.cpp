/*
 * Holds one process-wide store in a function-local static, built on first use.
 */
#include "engine/prefs/Prefs.h"

#include "engine/core/Errors.h"

namespace engine {

namespace {
std::shared_ptr<PreferencesStore>& installed_store() {
    static std::shared_ptr<PreferencesStore> store;
    return store;
}
}  // namespace

void Prefs::use(std::shared_ptr<PreferencesStore> store) { installed_store() = std::move(store); }

// The reference carries no ownership: a later use() may destroy the store behind it.
PreferencesStore& Prefs::store() {
    auto& store = installed_store();
    if (!store) throw NullReferenceError("no preferences store is open");
    return *store;
}

bool Prefs::installed() { return installed_store() != nullptr; }

}  // namespace engine
