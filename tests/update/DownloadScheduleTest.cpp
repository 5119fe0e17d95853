// Which file the download asks for next: list order, at most N active, a failing file keeps
// its place and goes first once its wait is over.
#include <gtest/gtest.h>

#include "game/update/DownloadSchedule.h"

namespace {

std::vector<std::size_t> start_all(DownloadSchedule& schedule) {
    std::vector<std::size_t> started;
    while (auto next = schedule.start_next()) started.push_back(*next);
    return started;
}

TEST(DownloadSchedule, OneAtATimeIsStrictListOrderAndAFailedFileGoesAgainBeforeAnyLaterOne) {
    DownloadSchedule schedule(3, 1);
    EXPECT_EQ(start_all(schedule), (std::vector<std::size_t>{0}));
    EXPECT_EQ(schedule.failed(0), 1);
    EXPECT_FALSE(schedule.can_start());  // waiting out its back-off, it keeps the only place
    schedule.ready_again(0);
    EXPECT_EQ(start_all(schedule), (std::vector<std::size_t>{0}));
    EXPECT_EQ(schedule.failed(0), 2);
    schedule.ready_again(0);
    EXPECT_EQ(start_all(schedule), (std::vector<std::size_t>{0}));
    schedule.stored(0);
    EXPECT_EQ(schedule.first_not_stored(), 1u);
    EXPECT_EQ(start_all(schedule), (std::vector<std::size_t>{1}));
    schedule.stored(1);
    EXPECT_EQ(start_all(schedule), (std::vector<std::size_t>{2}));
    EXPECT_EQ(schedule.failed(2), 1);  // the count is per file
    schedule.ready_again(2);
    EXPECT_EQ(start_all(schedule), (std::vector<std::size_t>{2}));
    schedule.stored(2);
    EXPECT_TRUE(schedule.all_stored());
    EXPECT_FALSE(schedule.can_start());
}

TEST(DownloadSchedule, SeveralAtOnceFinishInAnyOrderAndAFailingFileHoldsOnePlaceWhileTheOthersGoOn) {
    DownloadSchedule schedule(6, 3, 1);  // the first was stored by an earlier run of the chain
    EXPECT_EQ(schedule.first_not_stored(), 1u);
    EXPECT_EQ(start_all(schedule), (std::vector<std::size_t>{1, 2, 3}));
    schedule.stored(3);
    EXPECT_EQ(schedule.first_not_stored(), 1u);
    EXPECT_EQ(schedule.failed(1), 1);
    EXPECT_EQ(start_all(schedule), (std::vector<std::size_t>{4}));  // 1 waits in its place
    schedule.stored(2);
    EXPECT_EQ(start_all(schedule), (std::vector<std::size_t>{5}));
    schedule.ready_again(1);
    EXPECT_EQ(schedule.active(), 3u);
    EXPECT_EQ(start_all(schedule), (std::vector<std::size_t>{1}));
    for (std::size_t index : {5u, 1u, 4u}) schedule.stored(index);
    EXPECT_TRUE(schedule.all_stored());
    EXPECT_EQ(schedule.first_not_stored(), 6u);
    EXPECT_THROW(schedule.stored(4), std::logic_error);
}

}  // namespace
