#pragma once
// Makes the crypto library ready for what the engine asks of it, on a thread of its own. The
// first algorithm fetched in a process builds the library's tables of names and providers (well
// over a millisecond here), the first cipher as long again: a program that warms up at its start
// pays that while it waits for something else, not in the frame of its first digest.
#include <thread>

namespace engine {

class CryptoWarmUp {
public:
    // Starts the warm-up (digests, the bundle cipher and key derivation, message
    // authentication, signature checks).
    CryptoWarmUp();
    // Waits for it to end.
    ~CryptoWarmUp();
    CryptoWarmUp(const CryptoWarmUp&) = delete;
    CryptoWarmUp& operator=(const CryptoWarmUp&) = delete;

private:
    std::thread m_thread;
};

}  // namespace engine
