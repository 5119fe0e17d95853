#pragma once
// Sets the TZ environment variable for the object's lifetime and restores the previous zone
// afterwards, for tests of local-time arithmetic.
#include <cstdlib>
#include <optional>
#include <string>
#include <time.h>

namespace testing_support {

class ScopedZone {
public:
    explicit ScopedZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) m_old = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedZone() {
        if (m_old) ::setenv("TZ", m_old->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    ScopedZone(const ScopedZone&) = delete;
    ScopedZone& operator=(const ScopedZone&) = delete;

private:
    std::optional<std::string> m_old;
};

}  // namespace testing_support
