// The MD5 comparison over lists longer than the stretch its loops ask for ahead, with entries
// missing from the package or the record, in orders that differ from the server's.
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "game/update/ListComparison.h"

namespace {

class NoCopies final : public list_comparison::LocalFiles {
public:
    bool exists(const std::string&) const override { return false; }
    bool folder_exists(const std::string&) const override { return false; }
    std::string md5_hex(const std::string& path) const override { throw std::runtime_error("read " + path); }
};

std::string path_of(int i) {
    char path[32];
    std::snprintf(path, sizeof path, "g%d/item%03d.bytes", i % 3, i);
    return path;
}
std::string md5_of(int i, int change = 0) {
    char md5[40];
    std::snprintf(md5, sizeof md5, "%032x", i * 7919 + change);
    return md5;
}

TEST(ListComparison, EveryEntryOfALongListIsDecidedByItsOwnPackagedAndRecordedEntry) {
    // 60 entries: every 7th not packaged, every 5th packaged with another MD5, the package in
    // the server's order but for its first ten entries, which come last.
    constexpr int kEntries = 60;
    std::string server = "version,2\n";
    std::vector<std::string> packaged_lines;
    std::vector<std::string> expected_listed;
    for (int i = 0; i < kEntries; ++i) {
        server += path_of(i) + "," + md5_of(i) + "," + std::to_string(i) + "\n";
        if (i % 7 == 3) {
            expected_listed.push_back(path_of(i));
            continue;
        }
        const bool changed = i % 5 == 1;
        if (changed) expected_listed.push_back(path_of(i));
        packaged_lines.push_back(path_of(i) + "," + md5_of(i, changed ? 1 : 0) + "\n");
    }
    std::string packaged = "version,1\n";
    for (std::size_t i = 10; i < packaged_lines.size(); ++i) packaged += packaged_lines[i];
    for (std::size_t i = 0; i < 10; ++i) packaged += packaged_lines[i];
    // The record, backwards, names every 2nd entry and paths the server does not list; the
    // entries whose packaged copy is current are shadowed, in the record's order.
    std::string record = "version,1\n";
    std::vector<std::string> expected_shadowed;
    for (int i = kEntries - 2; i >= 0; i -= 2) {
        record += path_of(i) + "," + md5_of(i) + "\n";
        if (i % 7 != 3 && i % 5 != 1) expected_shadowed.push_back(path_of(i));
        if (i % 10 == 0) record += path_of(kEntries + i) + "," + md5_of(i) + "\n";
    }

    auto server_list = list_comparison::read_server_list(server, "http://127.0.0.1:1/");
    auto package = list_comparison::read_packaged_list(packaged, {});
    auto local = list_comparison::read_local_record(record, {});
    ASSERT_FALSE(server_list.error || package.error || local.error);
    const NoCopies files;
    const auto outcome = list_comparison::compare(server_list.list, package.map, local.map, "/nowhere/", files);

    ASSERT_FALSE(outcome.error);
    std::vector<std::string> listed;
    for (const auto& item : outcome.need_update) listed.push_back(*item.res_path);
    EXPECT_EQ(listed, expected_listed);
    EXPECT_EQ(outcome.shadowed, expected_shadowed);
    EXPECT_TRUE(outcome.recorded.empty());
}

TEST(ListComparison, ARecordAgainstEmptyListsShadowsNothing) {
    // The record's lookups are asked for ahead in tables that hold nothing.
    std::string record = "version,1\n";
    for (int i = 0; i < 20; ++i) record += path_of(i) + "," + md5_of(i) + "\n";
    auto server_list = list_comparison::read_server_list("version,2\n", "http://127.0.0.1:1/");
    auto local = list_comparison::read_local_record(record, {});
    const NoCopies files;
    const auto outcome = list_comparison::compare(server_list.list, OrderedMap(), local.map, "/nowhere/", files);
    EXPECT_TRUE(outcome.need_update.empty());
    EXPECT_TRUE(outcome.shadowed.empty());
}

}  // namespace
