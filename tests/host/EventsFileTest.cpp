#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "engine/core/EventsFile.h"
#include "support/TestPaths.h"

namespace {

std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

TEST(EventsFile, AppendsFrameAndTimeAfterTheMembersAndFlushesEachLine) {
    testing_support::TempDir dir;
    auto path = (dir.path() / "events.jsonl").string();
    dir.write("events.jsonl", "left over\n");
    engine::EventsFile::write({{"kind", "before_open"}});   // nothing is open: dropped
    engine::EventsFile::open(path);
    EXPECT_TRUE(engine::EventsFile::is_open());
    engine::EventsFile::write({{"kind", "k"}, {"zeta", 1}, {"alpha", "\xff bad byte"}});
    auto lines = lines_of(path);
    ASSERT_EQ(lines.size(), 1u) << "truncated on open and flushed at once";
    auto event = nlohmann::ordered_json::parse(lines[0]);
    std::vector<std::string> keys;
    for (const auto& [key, value] : event.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"kind", "zeta", "alpha", "frame", "time"}));
    EXPECT_EQ(event["frame"], 0) << "no engine";
    EXPECT_GE(event["time"].get<double>(), 0.0);
    engine::EventsFile::close();
    EXPECT_FALSE(engine::EventsFile::is_open());
    engine::EventsFile::write({{"kind", "after_close"}});
    EXPECT_EQ(lines_of(path).size(), 1u);
    EXPECT_THROW(engine::EventsFile::open((dir.path() / "no/such/folder/e.jsonl").string()), std::exception);
}

TEST(EventsFile, LinesFromManyThreadsStayWhole) {
    testing_support::TempDir dir;
    auto path = (dir.path() / "events.jsonl").string();
    engine::EventsFile::open(path);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) engine::EventsFile::write({{"kind", "t"}, {"thread", t}, {"i", i}});
        });
    for (auto& thread : threads) thread.join();
    engine::EventsFile::close();
    auto lines = lines_of(path);
    ASSERT_EQ(lines.size(), 800u);
    for (const auto& line : lines) EXPECT_TRUE(nlohmann::json::accept(line)) << line;
}
