/*
 * Restores the version defaults to their start values between tests.
 */
#include "game/launch/VersionConfig.h"

void VersionConfig::ResetForTests() {
    app_version = "1.0.0";
    res_version = "1.0.2";
    VersionFileName = "VersionFile.txt";
}
