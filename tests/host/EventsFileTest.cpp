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
    engine::EventsFile::write({{"kind", "before_open"}});  // nothing is open: dropped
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

TEST(EventsFile, LongTextsKeepABoundedPrefixAndSayHowLongTheyWere) {
    testing_support::TempDir dir;
    auto path = (dir.path() / "events.jsonl").string();
    engine::EventsFile::open(path);
    constexpr std::size_t kLimit = engine::EventsFile::kMaxTextBytes;
    const std::string address = "http://127.0.0.1/" + std::string(10u << 20, 'a');
    // "é" is two bytes: the limit falls inside the last one, which is left out whole.
    const std::string accents = std::string(kLimit - 1, 'x') + "é";
    const std::string exact(kLimit, 'y');
    engine::EventsFile::write({{"kind", "http"},
                               {"url", address},
                               {"header", {{"Name", accents}}},
                               {"args", {exact, address}},
                               {"bytes", 3}});
    engine::EventsFile::close();
    auto lines = lines_of(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_LT(lines[0].size(), 5 * kLimit) << "four texts of about the limit";
    auto event = nlohmann::ordered_json::parse(lines[0]);
    EXPECT_EQ(event["url"], address.substr(0, kLimit));
    EXPECT_EQ(event["header"]["Name"], std::string(kLimit - 1, 'x'));
    EXPECT_EQ(event["args"][0], exact) << "a text of exactly the limit is whole";
    EXPECT_EQ(event["bytes"], 3);
    EXPECT_EQ(event["cut"], (nlohmann::ordered_json{
                                {"url", address.size()}, {"header.Name", kLimit + 1}, {"args.1", address.size()}}));
    std::vector<std::string> keys;
    for (const auto& [key, value] : event.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"kind", "url", "header", "args", "bytes", "cut", "frame", "time"}));
}

TEST(EventsFile, NoTextKeepsTheUserInformationOfAnAddress) {
    testing_support::TempDir dir;
    auto path = (dir.path() / "events.jsonl").string();
    engine::EventsFile::open(path);
    engine::EventsFile::write({{"kind", "http"},
                               {"url", "http://user:pa55word@127.0.0.1:8080/res/Version.txt"},
                               {"args", {"see https://token@127.0.0.1/x and ftp://a:b@h/"}}});
    engine::EventsFile::close();
    auto lines = lines_of(path);
    ASSERT_EQ(lines.size(), 1u);
    auto event = nlohmann::ordered_json::parse(lines[0]);
    EXPECT_EQ(event["url"], "http://***@127.0.0.1:8080/res/Version.txt");
    EXPECT_EQ(event["args"][0], "see https://***@127.0.0.1/x and ftp://***@h/");
    EXPECT_FALSE(event.contains("cut"));
}
