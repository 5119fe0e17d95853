#pragma once
// Reaches the private list readers and answer handling of VersionMgr (it befriends this name),
// so the fuzz targets drive the real code with the input's text.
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
};
