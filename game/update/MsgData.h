#pragma once
#include <cstdint>

// The envelope of the version-check answer. ecp 1: "data" holds an enciphered text.
class MsgData {
public:
    std::int32_t code = 0;  // carried, never read
    std::int32_t ecp = 0;

    template <class V>
    void fields(V& v) {
        v("code", code);
        v("ecp", ecp);
    }
};
