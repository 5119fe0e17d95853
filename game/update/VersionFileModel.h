#pragma once
#include <map>
#include <string>

#include "game/update/VersionFileInfo.h"

// The three-field text form of VersionHelper: entries by key, and the version of the whole set.
// Offered to the game code; nothing in start-up reads or writes it.
class VersionFileModel {
public:
    std::map<std::string, VersionFileInfo> files;
    std::string resVersion = "0.0";
};
