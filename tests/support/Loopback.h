#pragma once
// Ports on 127.0.0.1 for the servers the suites start, and a check that one answers.

namespace testing_support {

// A port that nothing listened on a moment ago (0 when none could be had). Bound and closed
// again, so a server started right after gets it, and a client that tries it is refused.
int free_loopback_port();

// Whether something accepts connections on the port.
bool loopback_accepts(int port);

}  // namespace testing_support
