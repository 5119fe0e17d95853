#include "engine/async/Task.h"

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

}  // namespace engine::detail
