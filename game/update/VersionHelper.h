#pragma once
// Static helpers on version files and digests. GetMd5Val is the file digest the version check
// compares with the lists; the three-field form (VersionFileModel) is offered to the game code.
#include <memory>
#include <optional>
#include <string>

#include "game/update/VersionFileModel.h"

class VersionHelper {
public:
    // 32 lower-case hexadecimal digits; the file system's error (IoError) when it is unreadable.
    static std::string GetMd5Val(const std::string& path);

    // Fills the model (creating it when the reference is empty) from lines of key,MD5,version;
    // the last line is the model's resVersion. A line that begins with "Version," (the header
    // ConvertVersionFileToString writes) is skipped, so the two round-trip. An absent text is a
    // NullReferenceError.
    static void ParseVersionFile(const std::optional<std::string>& txt, std::shared_ptr<VersionFileModel>& versionFile);

    // "Version," + GameDefine::resVersion + "\n", then "key,md5,version\n" per entry, then the
    // model's resVersion without a line end.
    static std::string ConvertVersionFileToString(const VersionFileModel& versionFile);
};
