#pragma once
// An analytics event on the record route: a name and its parameters in order. On the wire the
// parameter list is the payload's "params" member (see SdkMgr::ReportData).
#include <string>
#include <vector>

#include "sdk/ReportParamData.h"

struct ReportData {
    std::string eventName;
    std::vector<ReportParamData> params1;
};
