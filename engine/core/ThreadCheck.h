#pragma once
// "Main thread only", checked: an object keeps a ThreadCheck made on the thread that owns it
// and calls check() on entry. In debug builds a call from any other thread stops the program
// with a line naming the object; release builds check nothing. An object that another thread
// may reach says so in its header and holds a lock instead.
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace engine {

class ThreadCheck {
public:
    // `owner` names the object in the failure line ("Scene").
    explicit ThreadCheck(const char* owner) : m_owner(owner) {}

    void check() const {
#ifndef NDEBUG
        if (std::this_thread::get_id() != m_thread) off_thread();
#endif
    }

private:
    [[noreturn]] void off_thread() const {
        std::fprintf(stderr, "%s is main thread only; it was called from another thread\n", m_owner);
        std::abort();
    }

    const char* m_owner;
    std::thread::id m_thread = std::this_thread::get_id();  // kept in every build: one layout
};

}  // namespace engine
