#pragma once
// The user record handed to the host. A member never set is sent as an empty string, so the
// host always receives four strings.
#include <string>

struct ADUserInfo {
    std::string user_id;
    std::string yid;
    std::string gender;
    std::string create_time;

    template <class V>
    void fields(V& v) {
        v("user_id", user_id);
        v("yid", yid);
        v("gender", gender);
        v("create_time", create_time);
    }
};
