#pragma once
// Version defaults offered to the game code; nothing in start-up reads them.
#include <string>

class VersionConfig {
public:
    static inline std::string app_version = "1.0.0";
    static inline std::string res_version = "1.0.2";
    static inline std::string VersionFileName = "VersionFile.txt";

private:
    friend struct SystemTestAccess;
    static void ResetForTests();
};
