/*
 * Routes an exception that escapes a sequence: a root's is logged, an awaited one's is kept and
 * rethrown in its parent.
 */
#include "engine/async/Steps.h"

#include "engine/core/Errors.h"
#include "engine/log/Log.h"

namespace engine {

void Steps::promise_type::unhandled_exception() {
    if (m_root) Log::error(describe_current_exception());
    else m_error = std::current_exception();
}

void Steps::await_resume() {
    if (m_handle && m_handle.promise().m_error) std::rethrow_exception(m_handle.promise().m_error);
}

}  // namespace engine
