#pragma once
// Reaches the private steps of VersionMgr (it befriends this name), so tests, fuzz targets and
// benchmarks drive the real list readers, comparisons and answer handling with their own text.
#include <optional>
#include <string>
#include <string_view>

#include "game/update/VersionMgr.h"

struct VersionMgrAccess {
    static void TakeServerList(VersionMgr& m, std::string_view text) { m.TakeServerList(text); }
    static void TakePackagedList(VersionMgr& m, std::string_view text) { m.TakePackagedList(text); }
    static void TakeLocalRecord(VersionMgr& m, std::string_view text) {
        m.TakeLocalRecord(text);
        m.ForgetRecordOlderThanPackage();
    }
    static bool CompareVersion(VersionMgr& m) { return m.CompareVersion(); }
    static void CompareMd5Local(VersionMgr& m) { m.CompareMd5Local(); }
    static std::string RecordText(VersionMgr& m) { return m.RecordText(); }
    static void ResCallBack(VersionMgr& m, const std::optional<std::string>& json) { m.ResCallBack(json); }
    static const std::optional<std::string>& cdn_version(VersionMgr& m) { return m.downCdnResVersion; }
    static const std::optional<std::string>& local_version(VersionMgr& m) { return m.downLocalResVersion; }
    static const std::optional<std::string>& package_version(VersionMgr& m) { return m.packageResVersion; }
};
