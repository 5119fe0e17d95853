/*
 * Runs the opener on a worker thread and passes its store, or its exception, through a promise to
 * a shared future that the other calls read.
 */
#include "engine/prefs/BackgroundPreferences.h"

#include <chrono>
#include <utility>

#include "engine/async/ThreadTiming.h"
#include "engine/core/Errors.h"

namespace engine {

BackgroundPreferences::BackgroundPreferences(Open open)
    : m_open(std::move(open)), m_opened(m_promise.get_future().share()) {}

// The worker uses this object's members, so it must end first; a never-started thread is not
// joinable.
BackgroundPreferences::~BackgroundPreferences() {
    if (m_thread.joinable()) m_thread.join();
}

void BackgroundPreferences::start() {
    // A second run would set the promise twice.
    std::call_once(m_started, [this] {
        m_thread = std::thread([this] {
            // Below the threads that go on meanwhile: on a machine with few cores they keep theirs.
            become_background_thread();
            try {
                std::shared_ptr<PreferencesStore> store = m_open();
                // Turned into a failure here, so store() never dereferences null.
                if (!store) throw IoError("cannot open preferences: the opener gave no store");
                m_promise.set_value(std::move(store));
            } catch (...) {
                m_promise.set_exception(std::current_exception());
            }
        });
    });
}

bool BackgroundPreferences::ready() const {
    return m_opened.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

std::exception_ptr BackgroundPreferences::failure() const {
    // Without this check get() would block until the open ends.
    if (!ready()) return nullptr;
    try {
        m_opened.get();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

PreferencesStore& BackgroundPreferences::store() {
    start();
    return *m_opened.get();
}

}  // namespace engine
