#pragma once
// A store that is opened on a thread of its own while the program goes on. Opening the
// preferences file (setting up a fresh one, checking an old one, syncing) takes milliseconds
// that a program's start need not wait for: the first use of the store comes long after its
// first frame. A call waits for the open to end, then goes to the opened store; when the open
// failed, every call throws its error. ready() and failure() tell how the open went without
// waiting. Thread-safe as the opened store is.
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "engine/prefs/Prefs.h"

namespace engine {

class BackgroundPreferences final : public PreferencesStore {
public:
    using Open = std::function<std::unique_ptr<PreferencesStore>()>;
    // Starts `open` on a thread of its own.
    explicit BackgroundPreferences(Open open);
    // Waits for an open that is still running.
    ~BackgroundPreferences() override;
    BackgroundPreferences(const BackgroundPreferences&) = delete;
    BackgroundPreferences& operator=(const BackgroundPreferences&) = delete;

    // Whether the open has ended, either way; never waits.
    bool ready() const;
    // Once ready(): why the open failed, or null.
    std::exception_ptr failure() const;

    bool has(std::string_view key) override { return store().has(key); }
    std::optional<std::string> get(std::string_view key) override { return store().get(key); }
    void set(std::string_view key, std::string_view value) override { store().set(key, value); }
    void remove(std::string_view key) override { store().remove(key); }

private:
    // Waits for the open; throws its error.
    PreferencesStore& store();

    std::shared_future<std::shared_ptr<PreferencesStore>> m_opened;
    std::thread m_thread;
};

}  // namespace engine
