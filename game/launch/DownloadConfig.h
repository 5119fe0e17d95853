#pragma once
// The root folder of every downloaded file: the writable data folder without a trailing "/".
// Empty until the runner sets it at start-up.
#include <string>

class DownloadConfig {
public:
    static inline std::string downLoadPath = "";

private:
    friend struct SystemTestAccess;
    static void ResetForTests();
};
