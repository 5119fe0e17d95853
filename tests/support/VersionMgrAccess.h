#pragma once
// Reaches the private steps of VersionMgr (it befriends this name), so tests, fuzz targets and
// benchmarks drive the orchestration (a list taken into the manager, the comparisons, the
// answer handling) with their own text. The readers themselves are ResourceList's functions.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "game/update/VersionMgr.h"

struct VersionMgrAccess {
    static void TakeServerList(VersionMgr& m, std::string_view text) { m.TakeServerList(std::string(text)); }
    static void TakePackagedList(VersionMgr& m, std::string_view text) { m.TakePackagedList(std::string(text)); }
    static void TakeLocalRecord(VersionMgr& m, std::string_view text) {
        m.TakeLocalRecord(std::string(text));
        m.ForgetRecordOlderThanPackage();
    }
    static bool CompareVersion(VersionMgr& m) { return m.CompareVersion(); }
    static void CompareMd5Local(VersionMgr& m) { m.CompareMd5Local(); }
    static void ResCallBack(VersionMgr& m, const std::optional<std::string>& json) { m.ResCallBack(json); }
    static const std::optional<std::string>& local_version(VersionMgr& m) { return m.downLocalResVersion; }
    static void UseLocalFiles(VersionMgr& m, std::shared_ptr<const list_comparison::LocalFiles> files) {
        m.m_localFiles = std::move(files);
    }
};
