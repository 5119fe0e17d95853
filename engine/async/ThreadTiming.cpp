/*
 * Sets and reads the calling thread's time slice through raw system calls, where thread id 0 means
 * the caller itself. A request reads the thread's current attributes, changes a few fields, writes
 * them back and then reads again to see what the kernel kept.
 */
#include "engine/async/ThreadTiming.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace engine {

namespace {

// The kernel's sched_attr (no C library wrapper here).
struct SchedAttr {
    std::uint32_t size;
    std::uint32_t sched_policy;
    std::uint64_t sched_flags;
    std::int32_t sched_nice;
    std::uint32_t sched_priority;
    std::uint64_t sched_runtime;  // for the normal policy: the slice asked for, in ns
    std::uint64_t sched_deadline;
    std::uint64_t sched_period;
    std::uint32_t sched_util_min;
    std::uint32_t sched_util_max;
};

bool read_attr(SchedAttr& attr) {
    attr = SchedAttr{};
    return ::syscall(SYS_sched_getattr, 0, &attr, static_cast<unsigned>(sizeof attr), 0u) == 0;
}

}  // namespace

bool request_time_slice(std::chrono::microseconds slice) {
    SchedAttr attr{};
    if (!read_attr(attr) || attr.sched_policy != SCHED_OTHER) return false;
    // A nice value of -1 is a valid result of getpriority, so only errno, cleared beforehand,
    // tells it from a failure.
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    if (errno != 0) return false;
    attr.size = sizeof attr;
    attr.sched_flags = 0;
    attr.sched_nice = nice;
    attr.sched_runtime = static_cast<std::uint64_t>(std::chrono::nanoseconds(slice).count());
    if (::syscall(SYS_sched_setattr, 0, &attr, 0u) != 0) return false;
    // The call can succeed while the slice is ignored, so the value is read back: 100 µs goes out
    // as 100000 ns and must return as 100 µs. Zero asks for the default, which has no known value
    // to compare with.
    return slice.count() == 0 || time_slice() == slice;
}

std::chrono::microseconds time_slice() {
    SchedAttr attr{};
    if (!read_attr(attr) || attr.sched_policy != SCHED_OTHER) return std::chrono::microseconds(0);
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds(attr.sched_runtime));
}

void become_background_thread() {
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 5);
    // Comes after setpriority because the request reads the nice value and writes it back, here 5.
    // Its result is ignored: without the short slice the lower priority still applies.
    request_time_slice(kShortTimeSlice);
}

}  // namespace engine
