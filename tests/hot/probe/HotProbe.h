#pragma once
// Counters the test modules write and the tests read: a separate shared library, so a module's
// code (its static initialiser above all) is observable without calling into it.
#include <string>

extern "C" {
// Incremented by the test game module's static initialiser.
extern int hot_probe_static_inits;
// Incremented by the registration function.
extern int hot_probe_registrations;
// Incremented by the module's component in awake().
extern int hot_probe_awakes;
}

// The text field the module's component last received.
std::string& hot_probe_last_greeting();
