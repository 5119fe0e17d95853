#pragma once
// How the scheduler treats the frame thread. On a machine with few cores the background
// threads keep the cores busy during a download; a frame thread that wakes at its deadline then
// waits until the running thread's time slice ends (up to a few ms on recent kernels), and the
// frame starts late. A thread that asks for a short slice is let in when it wakes, without
// taking a larger share of the processor.
#include <chrono>

namespace engine {

// The slice the frame thread and the background workers ask for.
inline constexpr std::chrono::microseconds kShortTimeSlice{100};

// Asks for `slice` for the calling thread (zero: the kernel's default), keeping its policy and
// nice value; threads it makes later inherit it. True when the kernel keeps it; false when it
// has no such request (older kernels ignore it), or when the thread runs under another policy
// than the normal one, which is left as it is.
bool request_time_slice(std::chrono::microseconds slice);

// The calling thread's slice, or zero when the kernel does not say.
std::chrono::microseconds time_slice();

// For a thread that does background work (writing, hashing, syncing): a little below the frame
// thread (nice 5), with the short slice, so that the frame thread gets its core back at once
// when it wakes and the background work fills what it leaves.
void become_background_thread();

}  // namespace engine
