#pragma once
#include <string>

// The value of one VersionFileModel entry: an MD5 and a version, fixed at construction.
class VersionFileInfo {
public:
    VersionFileInfo(std::string md5Val, std::string versionVal)
        : _md5(std::move(md5Val)), _version(std::move(versionVal)) {}

    const std::string& md5() const { return _md5; }
    const std::string& version() const { return _version; }

private:
    std::string _md5;
    std::string _version;
};
