/*
 * Checks what the reporting methods of SdkMgr send to the host, down to the exact payload text.
 * There are three routes: a JSON table, which gets a device_id if it has none; a record of named
 * parameters, which is logged and sent without additions; and a ready payload, which passes
 * through untouched. On the table route the last argument selects reportCoreData or reportData as
 * the host method. The fixture stores a device id and runs Init beforehand, so payloads are
 * predictable and the recorded calls hold only reports.
 */
#include <gtest/gtest.h>

#include "tests/sdk/SdkFixture.h"

using engine::json::Json;
using testing_support::SdkTest;

namespace {

class Reports : public SdkTest {
protected:
    Reports() {
        // Stored before anything asks for the id, so that payloads carry dev-1 and not a new
        // timestamp.
        prefs->set("_deviceId", "dev-1");
        sdk().Init();
        host->calls.clear();
        log->clear();
    }
    // The one text argument of each call, with its method.
    std::vector<std::pair<std::string, std::string>> sent() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& call : host->calls) {
            // EXPECT, because ASSERT works only in functions returning void. The test goes on
            // after a wrong count, so the next line has to handle an empty list before it reads
            // args[0].
            EXPECT_EQ(call.args.size(), 1u) << call.method;
            out.emplace_back(call.method, call.args.empty() ? "" : engine::java_value_text(call.args[0]));
        }
        return out;
    }
    static Json common() {
        Json table = Json::object();
        // An empty value is still reported; it isn't left out of params.
        table["user_id"] = "";
        table["game_base_version"] = "1.0.3.0";
        table["game_version"] = "1.0.3.1";
        return table;
    }
};

TEST_F(Reports, TableRouteAddsTheDeviceIdToTheCallersTable) {
    Json table = common();
    sdk().Report("u_login_page_show", table, false);
    const std::string payload = R"({"eventName":"u_login_page_show","params":[{"paramName":"user_id","paramValue":""},)"
                                R"({"paramName":"game_base_version","paramValue":"1.0.3.0"},)"
                                R"({"paramName":"game_version","paramValue":"1.0.3.1"},)"
                                R"({"paramName":"device_id","paramValue":"dev-1"}]})";
    EXPECT_EQ(sent(), (decltype(sent()){{"reportData", payload}}));
    // Report changes the caller's table: three entries go in, and device_id is appended as the
    // fourth. A caller that reuses the table therefore passes it in again with the id.
    EXPECT_EQ(table.size(), 4u);
    EXPECT_EQ(std::prev(table.end()).key(), "device_id");

    // The same table as a core event: the identical payload, no second device_id.
    sdk().Report("u_login_page_show", table, true);
    EXPECT_EQ(sent(), (decltype(sent()){{"reportData", payload}, {"reportCoreData", payload}}));
    EXPECT_EQ(table.size(), 4u);
    EXPECT_TRUE(log->texts().empty());  // nothing is logged on this route
}

TEST_F(Reports, TableRouteWithoutTableSendsOnlyTheDeviceId) {
    sdk().Report("watch_privacy", nullptr, false);
    EXPECT_EQ(sent(),
              (decltype(sent()){
                  {"reportData",
                   R"({"eventName":"watch_privacy","params":[{"paramName":"device_id","paramValue":"dev-1"}]})"}}));
}

TEST_F(Reports, TableKeepsItsOwnDeviceIdAndItsOrder) {
    Json table = Json::object();
    table["device_id"] = "mine";
    table["z"] = "params1";
    // An existing device_id keeps its value and its place: "mine" stays first and dev-1 isn't
    // added.
    sdk().Report("e", table, true);
    EXPECT_EQ(sent(), (decltype(sent()){{"reportCoreData",
                                         R"({"eventName":"e","params":[{"paramName":"device_id","paramValue":"mine"},)"
                                         R"({"paramName":"z","paramValue":"params1"}]})"}}));
}

TEST_F(Reports, RecordRouteLogsEachParameterAndAddsNothing) {
    sdk().ReportData("GameProgress", "CheckVersion", "Begin");
    EXPECT_EQ(sent(),
              (decltype(sent()){
                  {"reportData",
                   R"({"eventName":"GameProgress","params":[{"paramName":"CheckVersion","paramValue":"Begin"}]})"}}));
    EXPECT_EQ(log->texts(), (std::vector<std::string>{"ReportData:GameProgress ReportParamData[1]",
                                                      "ReportData:GameProgress CheckVersion Begin"}));
}

TEST_F(Reports, RecordRouteKeepsNamesAndValuesThatContainParams1) {
    ReportData data;
    // The member is params1 but the payload key is params. Replacing that text throughout the
    // finished JSON would damage this event name and the parameter below, so only the key may
    // change.
    data.eventName = "params1_event";
    data.params1.push_back({"params1", "a params1 b"});
    // The number must stay a JSON number, 7 without quotes, although the log shows it as text.
    data.params1.push_back({"n", 7});
    sdk().ReportData(data);
    EXPECT_EQ(sent(), (decltype(sent()){{"reportData", R"({"eventName":"params1_event","params":[)"
                                                       R"({"paramName":"params1","paramValue":"a params1 b"},)"
                                                       R"({"paramName":"n","paramValue":7}]})"}}));
    EXPECT_TRUE(log->contains("ReportData:params1_event n 7"));
}

TEST_F(Reports, ReadyPayloadsPassUnchanged) {
    // The first argument is dropped, and the payload isn't parsed, so text that isn't JSON gets
    // through.
    sdk().ReportData("ignored", "not even JSON");
    sdk().ReportCoreData("ignored", "{}");
    sdk().ReportKeyBehavior();
    ASSERT_EQ(host->calls.size(), 3u);
    EXPECT_EQ(host->calls[0].method, "reportData");
    EXPECT_EQ(host->calls[0].args, std::vector<engine::JavaValue>{std::string("not even JSON")});
    EXPECT_EQ(host->calls[1].method, "reportCoreData");
    EXPECT_EQ(host->calls[1].args, std::vector<engine::JavaValue>{std::string("{}")});
    EXPECT_EQ(host->calls[2].method, "reportKeyBehavior");
    EXPECT_TRUE(host->calls[2].args.empty());
}

TEST_F(Reports, UnwritableValueFailsBeforeTheHostCall) {
    Json table = Json::object();
    // These bytes aren't valid UTF-8 and can't be written as JSON text. The exception has to reach
    // the caller before a partial report is sent.
    table["bad"] = std::string("\xff\xfe");
    EXPECT_ANY_THROW(sdk().Report("e", table, false));
    EXPECT_TRUE(host->calls.empty());
}

}  // namespace
