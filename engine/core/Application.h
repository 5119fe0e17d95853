#pragma once
// What the system asks of the application: quit, frame rate, sleep, the installed version name
// and the three folders.
#include <string>

namespace engine {

class Application {
public:
    void quit() { m_quit_requested = true; }
    bool quit_requested() const { return m_quit_requested; }

    // Frames per second the paced loop aims at; 0 or less means as fast as possible.
    int target_frame_rate() const { return m_target_frame_rate; }
    void set_target_frame_rate(int rate) { m_target_frame_rate = rate; }

    bool never_sleep() const { return m_never_sleep; }
    void set_never_sleep(bool never) { m_never_sleep = never; }

    // The installed package's version name.
    std::string version_name = "1.0.0.1";
    // Read-only data packed with the app (may be a "scheme://" address or a folder).
    std::string packaged_data_path;
    // The writable data folder, without a trailing "/".
    std::string writable_data_path;
    // The app's own data path (information only).
    std::string data_path;

private:
    bool m_quit_requested = false;
    int m_target_frame_rate = 30;
    bool m_never_sleep = false;
};

}  // namespace engine
