#pragma once
// The reward-video request handed to the host.
struct ADData {
    bool is_force = false;

    template <class V>
    void fields(V& v) {
        v("is_force", is_force);
    }
};
