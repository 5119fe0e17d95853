#pragma once
// Background threads that the frame thread wakes during a frame's work are woken when that work
// ends. A thread woken mid-frame often takes the frame thread's core on a machine with few
// cores (the background threads ask for a short slice, which lets them in at once), and the
// frame then ends late by what the woken thread did: up to 1.7 ms in a parallel update on two
// cores. Woken a moment later, it runs in the time the frame leaves.
#include <condition_variable>
#include <memory>

namespace engine {

class FrameWakes {
public:
    // The calling thread runs a frame's work while a scope lives; its end wakes what was held
    // back meanwhile. Scopes may nest: the outermost one wakes.
    class Scope {
    public:
        Scope();
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    };

    // Wakes one thread waiting on `work`: now, or at the end of the calling thread's scope.
    // Shared, so that a wake held back outlives the object that asked for it.
    static void notify_one(const std::shared_ptr<std::condition_variable>& work);
    // Wakes at once what the calling thread held back: before it waits on those threads.
    static void flush();
};

}  // namespace engine
