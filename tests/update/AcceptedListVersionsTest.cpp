// The durable record of the highest accepted signed list version: it only rises, the packaged
// list counts as accepted, each list has its own, and it survives a restart.
#include <gtest/gtest.h>

#include "engine/core/Errors.h"
#include "engine/prefs/Prefs.h"
#include "game/update/AcceptedListVersions.h"
#include "game/update/ResourceList.h"
#include "support/TestPaths.h"

namespace {

TEST(AcceptedListVersions, TheRecordOnlyRisesAndThePackagedListCountsAsAccepted) {
    auto store = engine::make_memory_preferences();
    AcceptedListVersions accepted(*store);
    EXPECT_EQ(accepted.lowest_allowed("Version.txt"), std::nullopt);

    struct Step {
        const char* accept;  // nothing: only ask
        std::optional<std::string_view> packaged;
        std::optional<std::string> lowest;
    };
    const Step steps[] = {
        {nullptr, "1.0.3.1", "1.0.3.1"},  // a fresh install: the packaged list is the floor
        {"1.0.3.2", "1.0.3.1", "1.0.3.2"},     {"1.0.3.10", std::nullopt, "1.0.3.10"},  // numeric, not text order
        {"1.0.3.9", std::nullopt, "1.0.3.10"},                                          // a lower one leaves the record
        {nullptr, "1.0.4.0", "1.0.4.0"},                                                // an app update's packaged list
        {nullptr, "1.0.3.0", "1.0.3.10"},      {nullptr, "not a version", "1.0.3.10"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.accept ? step.accept : "ask");
        if (step.accept) accepted.accept("Version.txt", step.accept);
        EXPECT_EQ(accepted.lowest_allowed("Version.txt", step.packaged), step.lowest);
    }
    EXPECT_EQ(accepted.lowest_allowed("Version_async.txt"), std::nullopt) << "each list keeps its own record";
    try {
        accepted.accept("Version.txt", "1.0.x-5e1f");
        ADD_FAILURE() << "accepted";
    } catch (const engine::FormatError& e) {
        EXPECT_EQ(std::string(e.what()), "the version to accept for Version.txt is not a version text");
    }

    // A damaged record counts as none rather than pinning the install.
    store->set(AcceptedListVersions::key_of("Version.txt"), "garbage");
    EXPECT_EQ(accepted.lowest_allowed("Version.txt", "1.0.3.1"), "1.0.3.1");
    accepted.accept("Version.txt", "1.0.3.3");
    EXPECT_EQ(accepted.lowest_allowed("Version.txt"), "1.0.3.3");
}

TEST(AcceptedListVersions, TheRecordSurvivesARestartUnderAKeyNoResourcePathTakes) {
    testing_support::TempDir dir;
    const std::string database = dir.str() + "/prefs.sqlite";
    {
        auto store = engine::open_sqlite_preferences(database);
        AcceptedListVersions(*store).accept("Version.txt", "1.0.3.2");
    }
    auto reopened = engine::open_sqlite_preferences(database);
    EXPECT_EQ(AcceptedListVersions(*reopened).lowest_allowed("Version.txt"), "1.0.3.2");

    // The on-demand refresh records MD5s under resource paths; a path can never be this key.
    for (const char* list : {"Version.txt", "Version_async.txt"})
        EXPECT_TRUE(resource_list::path_problem(AcceptedListVersions::key_of(list))) << list;
}

}  // namespace
