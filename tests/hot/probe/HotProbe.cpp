#include "probe/HotProbe.h"

extern "C" {
int hot_probe_static_inits = 0;
int hot_probe_registrations = 0;
int hot_probe_awakes = 0;
}

std::string& hot_probe_last_greeting() {
    static std::string greeting;
    return greeting;
}
