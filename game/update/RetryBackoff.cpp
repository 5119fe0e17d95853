/*
 * Turns a failure count into a wait; under a large cap, 4 failures give 2 s.
 */
#include "game/update/RetryBackoff.h"

#include <algorithm>

double retry_wait_seconds(int failures, double cap_seconds) {
    if (failures <= 1) return 0;
    double wait = 0.5;
    for (int i = 2; i < failures && wait < cap_seconds; ++i) wait *= 2;
    return std::min(wait, cap_seconds);
}
