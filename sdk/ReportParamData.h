#pragma once
// One named parameter of an analytics event. The value may be any JSON value; the system
// itself only sends texts.
#include <string>

#include "engine/json/Json.h"

struct ReportParamData {
    std::string paramName;
    engine::json::Json paramValue;

    template <class V>
    void fields(V& v) {
        v("paramName", paramName);
        v("paramValue", paramValue);
    }
};
