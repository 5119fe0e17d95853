#include "engine/async/Task.h"

#include <unordered_set>

#include "engine/core/Errors.h"
#include "engine/log/Log.h"

namespace engine::detail {

void log_unobserved_task_error(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (...) {
        Log::error(describe_current_exception());
    }
}

namespace {
std::unordered_set<void*>& detached_tasks() {
    static std::unordered_set<void*> tasks;
    return tasks;
}
}  // namespace

void add_detached_task(std::coroutine_handle<> task) { detached_tasks().insert(task.address()); }

void remove_detached_task(std::coroutine_handle<> task) { detached_tasks().erase(task.address()); }

void destroy_detached_tasks() {
    // A task's frame may hold tasks of its own: destroying it drops them, and they join the set.
    auto& tasks = detached_tasks();
    while (!tasks.empty()) {
        void* task = *tasks.begin();
        tasks.erase(tasks.begin());
        std::coroutine_handle<>::from_address(task).destroy();
    }
}

}  // namespace engine::detail
