#include "engine/prefs/BackgroundPreferences.h"

#include <chrono>
#include <utility>

#include "engine/core/Errors.h"

namespace engine {

BackgroundPreferences::BackgroundPreferences(Open open) {
    std::promise<std::shared_ptr<PreferencesStore>> promise;
    m_opened = promise.get_future().share();
    m_thread = std::thread([open = std::move(open), promise = std::move(promise)]() mutable {
        try {
            std::shared_ptr<PreferencesStore> store = open();
            if (!store) throw IoError("cannot open preferences: the opener gave no store");
            promise.set_value(std::move(store));
        } catch (...) {
            promise.set_exception(std::current_exception());
        }
    });
}

BackgroundPreferences::~BackgroundPreferences() {
    if (m_thread.joinable()) m_thread.join();
}

bool BackgroundPreferences::ready() const {
    return m_opened.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

std::exception_ptr BackgroundPreferences::failure() const {
    if (!ready()) return nullptr;
    try {
        m_opened.get();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

PreferencesStore& BackgroundPreferences::store() { return *m_opened.get(); }

}  // namespace engine
