#pragma once
// A store that is opened on a thread of its own while the program goes on. Opening the
// preferences file (setting up a fresh one, checking an old one, syncing) takes milliseconds
// that a program's start need not wait for: the first use of the store comes long after its
// first frame. The open begins with start(), or with the first call if that comes first; a
// call waits for the open to end, then goes to the opened store; when the open failed, every
// call throws its error. ready() and failure() tell how the open went without waiting.
// Thread-safe as the opened store is.
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/prefs/Prefs.h"

namespace engine {

class BackgroundPreferences final : public PreferencesStore {
public:
    using Open = std::function<std::unique_ptr<PreferencesStore>()>;
    explicit BackgroundPreferences(Open open);
    // Waits for an open that is still running.
    ~BackgroundPreferences() override;
    BackgroundPreferences(const BackgroundPreferences&) = delete;
    BackgroundPreferences& operator=(const BackgroundPreferences&) = delete;

    // Starts the open on its thread (once; later calls do nothing). A program calls it once
    // its own start is over, so that the open does not take a core from it.
    void start();
    // Whether the open has ended, either way; never waits.
    bool ready() const;
    // Once ready(): why the open failed, or null.
    std::exception_ptr failure() const;

    bool has(std::string_view key) override { return store().has(key); }
    std::optional<std::string> get(std::string_view key) override { return store().get(key); }
    void set(std::string_view key, std::string_view value) override { store().set(key, value); }
    void remove(std::string_view key) override { store().remove(key); }

private:
    // Starts the open if need be, waits for it; throws its error.
    PreferencesStore& store();

    Open m_open;
    std::once_flag m_started;
    std::promise<std::shared_ptr<PreferencesStore>> m_promise;
    std::shared_future<std::shared_ptr<PreferencesStore>> m_opened;
    std::thread m_thread;
};

}  // namespace engine
