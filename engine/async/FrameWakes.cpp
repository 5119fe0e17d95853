/*
 * Queues condition-variable wakes in a per-thread list while that thread has a scope open, and
 * sends them in request order when the outermost scope closes or flush is called.
 */
#include "engine/async/FrameWakes.h"

#include <vector>

namespace engine {

namespace {

struct HeldWakes {
    int depth = 0;
    std::vector<std::shared_ptr<std::condition_variable>> pending;
};

thread_local HeldWakes t_held;

}  // namespace

FrameWakes::Scope::Scope() { ++t_held.depth; }

FrameWakes::Scope::~Scope() {
    if (--t_held.depth == 0) flush();
}

void FrameWakes::notify_one(const std::shared_ptr<std::condition_variable>& work) {
    if (!work) return;
    if (t_held.depth == 0) {
        work->notify_one();
        return;
    }
    // Requests are not merged: two for the same variable send two wakes, enough for two waiting
    // threads.
    t_held.pending.push_back(work);
}

void FrameWakes::flush() {
    // Taken first, and its room given back, so that a frame's wakes allocate nothing.
    std::vector<std::shared_ptr<std::condition_variable>> pending;
    pending.swap(t_held.pending);
    for (const auto& work : pending) work->notify_one();
    pending.clear();
    if (t_held.pending.empty()) t_held.pending.swap(pending);
}

}  // namespace engine
