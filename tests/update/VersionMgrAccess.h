/*
 * Passes calls straight through to VersionMgr, so a test can feed in the three texts, run the
 * comparisons and read back the resulting versions.
 */
#pragma once
// Reaches the private steps of VersionMgr, so the list readers and comparisons run on text.
#include <optional>
#include <string>
#include <string_view>

#include "game/update/VersionMgr.h"

struct VersionMgrAccess {
    static void TakeServerList(VersionMgr& m, std::string_view text) { m.TakeServerList(text); }
    static void TakePackagedList(VersionMgr& m, std::string_view text) { m.TakePackagedList(text); }
    // Joins two steps: ForgetRecordOlderThanPackage runs as soon as the text is taken, so
    // local_version is seen only after both.
    static void TakeLocalRecord(VersionMgr& m, std::string_view text) {
        m.TakeLocalRecord(text);
        m.ForgetRecordOlderThanPackage();
    }
    static bool CompareVersion(VersionMgr& m) { return m.CompareVersion(); }
    static void CompareMd5Local(VersionMgr& m) { m.CompareMd5Local(); }
    static std::string RecordText(VersionMgr& m) { return m.RecordText(); }
    // Returns a reference into the manager, so it must not outlive m.
    static const std::optional<std::string>& cdn_version(VersionMgr& m) { return m.downCdnResVersion; }
    static const std::optional<std::string>& local_version(VersionMgr& m) { return m.downLocalResVersion; }
    static const std::optional<std::string>& package_version(VersionMgr& m) { return m.packageResVersion; }
};
