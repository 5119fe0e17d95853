/*
 * Turns an event name and its parameters into one JSON text and sends it to the host as
 * "reportData" or "reportCoreData". Report is the way in for a parameter table: it adds the device
 * id, flattens the table into a list, builds the text with ReportPayload and picks the message by
 * isCore. The other ReportData overloads take a single pair or a finished list, and these also log
 * what they send.
 */
#include "engine/core/Errors.h"
#include "engine/log/Log.h"
#include "sdk/SdkMgr.h"

namespace {

// Strings are logged bare, since the JSON writer would put quotes around them; other values are
// logged as JSON text.
std::string value_text(const engine::json::Json& value) {
    return value.is_string() ? value.get<std::string>() : engine::json::write(value);
}

}  // namespace

// Keeps the order of the list and merges nothing, so two parameters of the same name both go out.
std::string SdkMgr::ReportPayload(const std::string& eventName, const std::vector<ReportParamData>& params) {
    engine::json::Json list = engine::json::Json::array();
    for (const auto& param : params) list.push_back(engine::json::to_tree(param));
    engine::json::Json payload = engine::json::Json::object();
    payload["eventName"] = eventName;
    payload["params"] = std::move(list);
    return engine::json::write(payload);
}

// A null pointer means no parameters and works on a local table. A JSON null is turned into an
// empty object in the caller's variable, while an array, number or text throws before anything is
// sent.
void SdkMgr::Report(const std::string& eventName, engine::json::Json* value, bool isCore) {
    engine::json::Json empty = engine::json::Json::object();
    engine::json::Json& table = value ? *value : empty;
    if (table.is_null()) table = engine::json::Json::object();
    if (!table.is_object()) throw engine::FormatError("Report " + eventName + ": the parameters are not a table");
    // Added to the caller's own table, so a second report of it carries the same entry.
    if (!table.contains("device_id")) table["device_id"] = GetDeviceId();
    // With the table {"level": 3} the list gets two entries, level and device_id; an empty table
    // still gives one.
    std::vector<ReportParamData> params;
    params.reserve(table.size());
    for (const auto& [key, item] : table.items()) params.push_back({key, item});
    std::string payload = ReportPayload(eventName, params);
    if (isCore) ReportCoreData(eventName, payload);
    else ReportData(eventName, payload);
}

void SdkMgr::ReportData(const std::string& eventName, const std::string& paramName, const std::string& paramValue) {
    ::ReportData data;
    data.eventName = eventName;
    data.params1.push_back({paramName, paramValue});
    ReportData(data);
}

void SdkMgr::ReportData(const ::ReportData& data) {
    engine::Log::info("ReportData:" + data.eventName + " ReportParamData[" + std::to_string(data.params1.size()) + "]");
    for (const auto& param : data.params1)
        engine::Log::info("ReportData:" + data.eventName + " " + param.paramName + " " + value_text(param.paramValue));
    // The list goes out under "params" directly; names and values are never rewritten.
    TorvaCallMessage("reportData", Args{ReportPayload(data.eventName, data.params1)});
}

// The event name is ignored here because Param must be the finished payload, which already
// contains it.
void SdkMgr::ReportData(const std::string&, const std::string& Param) { TorvaCallMessage("reportData", Args{Param}); }

void SdkMgr::ReportCoreData(const std::string&, const std::string& Param) {
    TorvaCallMessage("reportCoreData", Args{Param});
}

void SdkMgr::ReportKeyBehavior() { TorvaCallMessage("reportKeyBehavior"); }
