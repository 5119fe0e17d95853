#pragma once
#include <optional>
#include <string>

// The payload of the version-check answer: where the resource server is.
class UpdateData {
public:
    std::optional<std::string> status;  // carried, never read
    std::optional<std::string> url;     // the resource base address, ending with "/"

    template <class V>
    void fields(V& v) {
        v("status", status);
        v("url", url);
    }
};
