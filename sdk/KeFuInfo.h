#pragma once
// The customer-service profile shown by the host's help center. A member never set is sent as
// an empty string.
#include <string>

struct KeFuInfo {
    std::string nikeName;
    std::string avatarImg;
    std::string gender;

    template <class V>
    void fields(V& v) {
        v("nikeName", nikeName);
        v("avatarImg", avatarImg);
        v("gender", gender);
    }
};
