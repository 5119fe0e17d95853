/*
 * Holds the formatting, epoch counting, date arithmetic and server clock of TimeUtil to exact
 * values. Tests that depend on the current time fix both the zone, through ScopedZone, and the
 * instant, through FixedNow. The server clock tests share a fixture with one TimeUtil component:
 * InitServerTime takes a text, the test moves time by hand, and GetServerTime must return the
 * parsed time plus the time that passed. A text without an offset is taken as local wall-clock
 * time, and one with an offset is converted to the local zone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <time.h>

#include "engine/core/Errors.h"
#include "game/launch/Debug.h"
#include "game/util/TimeUtil.h"
#include "support/EngineFixture.h"
#include "support/ScopedZone.h"

using namespace std::chrono;
using DateTime = TimeUtil::DateTime;
using Ticks = TimeUtil::Ticks;

namespace {

using testing_support::ScopedZone;

// Builds an instant from UTC calendar fields, so the tables do not depend on the zone in force.
system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

std::int64_t unix_ms(system_clock::time_point t) { return duration_cast<milliseconds>(t.time_since_epoch()).count(); }

// Fixes the current time for one scope. The destructor clears the setting even when a test leaves
// early, but it does not bring back an earlier fixed time, so two of these should not be nested.
class FixedNow {
public:
    explicit FixedNow(system_clock::time_point now) { SystemTestAccess::SetNow(now); }
    ~FixedNow() { SystemTestAccess::SetNow(std::nullopt); }
};

}  // namespace

TEST(TimeUtilFormats, ConvertLongTime) {
    struct Case {
        std::int64_t ms;
        const char* text;
        const char* rotary;
    };
    // Each part is divided with truncation toward zero and keeps its own sign: -61 s is 0 hours,
    // -1 minute and -1 second, printed as 00:-1:-1. The minus counts toward the width of two.
    // Hours are not wrapped into days, so 90061 s prints 25:01:01.
    const Case cases[] = {
        {0, "00:00:00", "00H 00M"},
        {999, "00:00:00", "00H 00M"},
        {3723000, "01:02:03", "01H 02M"},
        {90061000, "25:01:01", "25H 01M"},
        {-61000, "00:-1:-1", "00H -1M"},
        {-1000, "00:00:-1", "00H 00M"},
        {-3723000, "-1:-2:-3", "-1H -2M"},
        {2149199999, "596:59:59", "596H 59M"},
        // From 597 hours on the hour product no longer fits 32 bits.
        {2149200000, "597:00:00", "597H 00M"},
        {-2149200000, "-597:00:00", "-597H 00M"},
        {36000000000, "10000:00:00", "10000H 00M"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TimeUtil::ConvertLongTime(c.ms), c.text) << c.ms;
        EXPECT_EQ(TimeUtil::ConvertLongTimeRotarytable(c.ms), c.rotary) << c.ms;
    }
    // The extreme 64-bit values lie outside the range that can be represented and must raise an
    // error, not wrap.
    EXPECT_THROW(TimeUtil::ConvertLongTime(std::numeric_limits<std::int64_t>::max()), engine::ArgumentOutOfRangeError);
    EXPECT_THROW(TimeUtil::ConvertLongTimeRotarytable(std::numeric_limits<std::int64_t>::min()),
                 engine::ArgumentOutOfRangeError);
}

TEST(TimeUtilFormats, ConvertTimeRoundsDownInSinglePrecision) {
    struct Case {
        float seconds;
        const char* text;
    };
    // Rounding goes down, unlike in ConvertLongTime. For -1 s the hour is -1 and the remaining
    // 3599 s print as 59:59; for -3600.5 s the hour is -2 and the remaining 3599.5 s print as
    // 59:59 again.
    const Case cases[] = {
        {0.0f, "00:00:00"},    {3725.9f, "01:02:05"},  {-1.0f, "-1:59:59"},    {59.99f, "00:00:59"},
        {3600.0f, "01:00:00"}, {86399.0f, "23:59:59"}, {-3600.5f, "-2:59:59"}, {360000.0f, "100:00:00"},
    };
    for (const Case& c : cases) EXPECT_EQ(TimeUtil::ConvertTime(c.seconds), c.text) << c.seconds;
    // NaN and infinity have no whole number of hours, so they are errors.
    EXPECT_THROW(TimeUtil::ConvertTime(std::nanf("")), engine::ArgumentOutOfRangeError);
    EXPECT_THROW(TimeUtil::ConvertTime(std::numeric_limits<float>::infinity()), engine::ArgumentOutOfRangeError);
}

TEST(TimeUtilFormats, ConvertTimeHellDoubleBonus) {
    struct Case {
        std::int32_t seconds;
        const char* text;
    };
    // There is no hour part, so 3600 s reads 60:00. Only the seconds are padded, and both parts
    // carry the sign of a negative input.
    const Case cases[] = {{0, "0:00"}, {59, "0:59"}, {60, "1:00"}, {125, "2:05"}, {3600, "60:00"}, {-61, "-1:-1"}};
    for (const Case& c : cases) EXPECT_EQ(TimeUtil::ConvertTimeHellDoubleBonus(c.seconds), c.text) << c.seconds;
}

TEST(TimeUtilClockTexts, AddTimestampAndDateStringFromTheLocalNow) {
    struct Case {
        const char* zone;
        system_clock::time_point now;
        std::int32_t add_minutes;
        const char* stamp;
        const char* date_string;
    };
    // The instants are UTC but the texts show the zone's wall clock: noon UTC in July is 13:00 in
    // London. The added minutes move the stamp only, not the date string. The last row adds 366
    // days, which from January 2024 lands on the same date in 2025 because of the leap day.
    const Case cases[] = {
        {"UTC", utc(2024, 3, 5, 7, 5, 9), 0, "2024-03-05 07:05:09", "07:05"},
        {"UTC", utc(2024, 3, 5, 7, 5, 9), -10, "2024-03-05 06:55:09", "07:05"},
        {"UTC", utc(2024, 3, 5, 0, 5, 9), -10, "2024-03-04 23:55:09", "00:05"},
        {"UTC", utc(2023, 12, 31, 23, 59, 0), 1, "2024-01-01 00:00:00", "23:59"},
        {"Europe/London", utc(2024, 7, 15, 12, 0, 0), 0, "2024-07-15 13:00:00", "13:00"},
        {"Europe/London", utc(2024, 1, 15, 12, 0, 0), 60 * 24 * 366, "2025-01-15 12:00:00", "12:00"},
    };
    for (const Case& c : cases) {
        ScopedZone zone(c.zone);
        FixedNow now(c.now);
        EXPECT_EQ(TimeUtil::GetAddTimestamp(c.add_minutes), c.stamp) << c.zone << " " << c.add_minutes;
        EXPECT_EQ(TimeUtil::GetDateString(), c.date_string) << c.zone;
    }
}

TEST(TimeUtilEpoch, CountsFromTheLocalEpoch) {
    struct Case {
        const char* zone;
        system_clock::time_point now;
        // The counts run from the Unix epoch as the zone's wall clock showed it, which for London
        // is 01:00. In winter the wall clock equals UTC, so the count falls 3600000 ms short of
        // Unix time; in summer the two hours cancel out.
        std::int64_t shift_ms;  // count minus Unix time
    };
    const Case cases[] = {
        {"UTC", utc(2024, 3, 5, 7, 5, 9, 123), 0},
        // London was one hour ahead on 1970-01-01; in winter it is not.
        {"Europe/London", utc(2024, 1, 15, 12, 0, 0, 999), -3600000},
        {"Europe/London", utc(2024, 7, 15, 12, 0, 0, 1), 0},
        {"Asia/Kolkata", utc(2024, 7, 15, 12, 0, 0), 0},
    };
    for (const Case& c : cases) {
        ScopedZone zone(c.zone);
        FixedNow now(c.now);
        const std::int64_t expected = unix_ms(c.now) + c.shift_ms;
        EXPECT_EQ(TimeUtil::GetNowTimeFrom1970(), expected) << c.zone;
        // Seconds are cut, not rounded: the 999 ms in the first London row are dropped.
        EXPECT_EQ(TimeUtil::GetNowTimeSecontFrom1970(), expected / 1000) << c.zone;
        // The result is the argument minus the current count, so a moment still to come is
        // positive.
        EXPECT_EQ(TimeUtil::GetTotalMillisecondsToNow(expected + 5000), 5000) << c.zone;
        EXPECT_EQ(TimeUtil::GetTotalMillisecondsToNow(expected - 250), -250) << c.zone;
        EXPECT_EQ(TimeUtil::GetTimeFrom1970(TimeUtil::Now()), expected) << c.zone;
        // What leaves the device counts true Unix time in every zone.
        EXPECT_EQ(TimeUtil::UnixTimeMilliseconds(), unix_ms(c.now)) << c.zone;
        EXPECT_EQ(TimeUtil::UnixTimeSeconds(), unix_ms(c.now) / 1000) << c.zone;
    }
}

TEST(TimeUtilEpoch, TimeFrom1970UsesTheWallClockValueAndTruncatesTowardZero) {
    ScopedZone zone("Europe/London");
    EXPECT_EQ(TimeUtil::ToText(TimeUtil::LocalEpoch()), "1970-01-01 01:00:00.0000000");
    EXPECT_EQ(TimeUtil::GetTimeFrom1970(TimeUtil::MakeDateTime(1970, 1, 1, 1, 0, 1)), 1000);
    // Midnight lies an hour before London's local epoch of 01:00, hence the negative count.
    EXPECT_EQ(TimeUtil::GetTimeFrom1970(TimeUtil::MakeDateTime(1970, 1, 1, 0, 0, 0)), -3600000);
    // A tick is 100 ns, so 5000 ticks are 0.5 ms. The 15000 ticks on the next line are 1.5 ms and
    // give -1, where rounding down would give -2.
    EXPECT_EQ(TimeUtil::GetTimeFrom1970(TimeUtil::LocalEpoch() - Ticks{5000}), 0) << "-0.5 ms truncates to 0";
    EXPECT_EQ(TimeUtil::GetTimeFrom1970(TimeUtil::LocalEpoch() - Ticks{15000}), -1);
}

TEST(TimeUtilEpoch, UnixTimeStampToDateTimeTakesSeconds) {
    struct Case {
        const char* zone;
        double argument;
        const char* local;
    };
    // The argument is a count of UTC seconds and the result is local time, using the offset of
    // that date: London adds an hour in 1970 and in July 2024 but none in March 2024. Fractions
    // and negative values are kept.
    const Case cases[] = {
        {"UTC", 1.0, "1970-01-01 00:00:01.0000000"},
        {"UTC", 1.5, "1970-01-01 00:00:01.5000000"},
        {"UTC", -86400.0, "1969-12-31 00:00:00.0000000"},
        {"Europe/London", 1.0, "1970-01-01 01:00:01.0000000"},
        {"Europe/London", 1709622309.0, "2024-03-05 07:05:09.0000000"},
        {"Europe/London", 1721044800.0, "2024-07-15 13:00:00.0000000"},
    };
    for (const Case& c : cases) {
        ScopedZone zone(c.zone);
        EXPECT_EQ(TimeUtil::ToText(TimeUtil::UnixTimeStampToDateTime(c.argument)), c.local) << c.argument;
    }
    ScopedZone zone("UTC");
    EXPECT_EQ(TimeUtil::UnixTimeStampToDateTime(1.0) - TimeUtil::LocalEpoch(), seconds{1});
    // A value too large for any date and NaN must be refused before they are converted to ticks.
    EXPECT_THROW(TimeUtil::UnixTimeStampToDateTime(1e300), engine::ArgumentOutOfRangeError);
    EXPECT_THROW(TimeUtil::UnixTimeStampToDateTime(std::nan("")), engine::ArgumentOutOfRangeError);
}

TEST(TimeUtilDates, ExecDateDiffIsSymmetric) {
    struct Case {
        DateTime a, b;
        double seconds;
    };
    const DateTime base = TimeUtil::MakeDateTime(2024, 3, 5, 7, 5, 9);
    const Case cases[] = {
        {base, base, 0.0},
        {base, base + seconds{90}, 90.0},
        {base, base + milliseconds{1500}, 1.5},
        {base, TimeUtil::MakeDateTime(2024, 3, 6, 7, 5, 9), 86400.0},
        {TimeUtil::MakeDateTime(1, 1, 1), TimeUtil::MakeDateTime(9999, 12, 31, 23, 59, 59), 315537897599.0},
    };
    for (const Case& c : cases) {
        // Both orders must give the same positive number, so callers need not sort the dates.
        EXPECT_DOUBLE_EQ(TimeUtil::ExecDateDiff(c.a, c.b), c.seconds);
        EXPECT_DOUBLE_EQ(TimeUtil::ExecDateDiff(c.b, c.a), c.seconds);
    }
}

TEST(TimeUtilDates, DaysCountFromTheStartOfTheBeginDay) {
    struct Case {
        DateTime begin, end;
        std::int32_t days;
    };
    // The begin time is cut to midnight and the end keeps its time, then whole periods of 24 hours
    // are counted. In the first row midnight on 5 March to 01:00 on 7 March is 49 hours, so 2. In
    // the rows before the begin day, -12 hours gives 0 and -36 hours gives -1.
    const Case cases[] = {
        {TimeUtil::MakeDateTime(2024, 3, 5, 23, 0, 0), TimeUtil::MakeDateTime(2024, 3, 7, 1, 0, 0), 2},
        {TimeUtil::MakeDateTime(2024, 3, 5, 23, 0, 0), TimeUtil::MakeDateTime(2024, 3, 5, 23, 30, 0), 0},
        {TimeUtil::MakeDateTime(2024, 3, 5, 10, 0, 0), TimeUtil::MakeDateTime(2024, 3, 6, 0, 0, 0), 1},
        {TimeUtil::MakeDateTime(2023, 12, 31, 23, 59, 0), TimeUtil::MakeDateTime(2024, 3, 1, 0, 0, 0), 61},
        // Before the begin day: truncation toward zero.
        {TimeUtil::MakeDateTime(2024, 3, 5, 10, 0, 0), TimeUtil::MakeDateTime(2024, 3, 4, 12, 0, 0), 0},
        {TimeUtil::MakeDateTime(2024, 3, 5, 10, 0, 0), TimeUtil::MakeDateTime(2024, 3, 3, 12, 0, 0), -1},
        {TimeUtil::MakeDateTime(5, 1, 1, 10, 0, 0), TimeUtil::MakeDateTime(5, 1, 2, 9, 0, 0), 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TimeUtil::Days(c.begin, c.end), c.days)
            << TimeUtil::ToText(c.begin) << " " << TimeUtil::ToText(c.end);
}

class ServerClockTest : public testing_support::EngineTest {
protected:
    ServerClockTest() {
        // An empty scene is loaded first, and the object that carries the clock is then created in
        // it.
        scene().load(nlohmann::json{{"objects", nlohmann::json::array()}});
        m_clock = scene().create_object("TimeUtil")->add_component<TimeUtil>();
    }
    TimeUtil& clock() { return *m_clock; }
    // Points at the component added to the scene; the fixture never deletes it.
    TimeUtil* m_clock = nullptr;
};

TEST_F(ServerClockTest, BeforeInitTheServerTimeIsLocalNow) {
    ScopedZone zone("Europe/London");
    FixedNow now(utc(2024, 7, 15, 12, 0, 0));
    // With no server text taken yet, the clock falls back to the local current time, here noon UTC
    // shown as London summer time.
    EXPECT_EQ(TimeUtil::ToText(clock().GetServerTime()), "2024-07-15 13:00:00.0000000");
}

TEST_F(ServerClockTest, FollowsRealTimeEvenWithTimeScaleZero) {
    ScopedZone zone("UTC");
    eng().clock().set_time_scale(0.0f);
    // Moves the real-time counter off zero before the start, so a clock that forgot to subtract
    // its start reading would be 2.5 s ahead.
    time().advance(2.5);
    clock().InitServerTime("2024-03-05 07:05:09");
    time().advance(10.0);
    // Three frames of 0.25 s add 0.75 s to the 10 s above, which gives 19.75 in the expected text.
    frames(3, 0.25);
    EXPECT_EQ(TimeUtil::ToText(clock().GetServerTime()), "2024-03-05 07:05:19.7500000");
    EXPECT_EQ(clock().m_DeltaTime, 0.0f) << "game time stands still";

    eng().clock().set_time_scale(1.0f);
    frames(1, 0.5);
    EXPECT_EQ(clock().m_DeltaTime, 0.5f);
}

TEST_F(ServerClockTest, ParsesTheInvariantForms) {
    ScopedZone zone("Europe/London");
    Debug::EnableLog = true;
    struct Case {
        const char* text;
        const char* local;
    };
    // An offset is subtracted to reach UTC, then London's own offset is added: 12:00 +02:00 is
    // 10:00 UTC and 11:00 in July, while 12:00+08 in January is 04:00 in both. Fractions are cut
    // to seven digits, so .123456789 ends in 4567, not 4568.
    const Case cases[] = {
        {"2024-03-05 07:05:09", "2024-03-05 07:05:09.0000000"},
        {"  2024/3/5 7:05  ", "2024-03-05 07:05:00.0000000"},
        {"2024-03-05T07:05:09.25", "2024-03-05 07:05:09.2500000"},
        {"2024-03-05T07:05:09.123456789", "2024-03-05 07:05:09.1234567"},
        {"2024-03-05", "2024-03-05 00:00:00.0000000"},
        {"2024-07-15T12:00:00Z", "2024-07-15 13:00:00.0000000"},
        {"2024-07-15 12:00:00 +02:00", "2024-07-15 11:00:00.0000000"},
        {"2024-07-15T12:00:00-0130", "2024-07-15 14:30:00.0000000"},
        {"2024-01-15T12:00:00+08", "2024-01-15 04:00:00.0000000"},
    };
    for (const Case& c : cases) {
        // Each call replaces the previous start. Time does not move in the loop, so the clock
        // shows exactly what was parsed.
        clock().InitServerTime(c.text);
        EXPECT_EQ(TimeUtil::ToText(clock().GetServerTime()), c.local) << c.text;
        EXPECT_TRUE(log->contains(engine::Severity::Info, std::string("Init ") + c.text));
    }
}

TEST_F(ServerClockTest, ParsesTheOtherCommonForms) {
    ScopedZone zone("Europe/London");
    struct Case {
        const char* text;
        const char* local;
    };
    // Slash dates put the month first, so 3/5/2024 is 5 March. Twelve AM is hour 0, and 7:05:09 PM
    // is 19:05:09. Month names are accepted in short or full form, with letter case ignored. GMT
    // and +0200 are converted to London time; rows without a zone stay as written.
    const Case cases[] = {
        {"Tue, 05 Mar 2024 07:05:09 GMT", "2024-03-05 07:05:09.0000000"},
        {"Mon, 15 Jul 2024 12:00:00 GMT", "2024-07-15 13:00:00.0000000"},
        {"Mon, 15 Jul 2024 12:00:00 +0200", "2024-07-15 11:00:00.0000000"},
        {"3/5/2024 7:05:09 AM", "2024-03-05 07:05:09.0000000"},
        {"12/31/2024 11:59:59 PM", "2024-12-31 23:59:59.0000000"},
        {"3/5/2024 12:05:09 AM", "2024-03-05 00:05:09.0000000"},
        {" 7/15/2024 1:30 PM ", "2024-07-15 13:30:00.0000000"},
        {"7/15/2024 13:30:05", "2024-07-15 13:30:05.0000000"},
        {"3/5/2024", "2024-03-05 00:00:00.0000000"},
        {"5 March 2024", "2024-03-05 00:00:00.0000000"},
        {"05 Mar 2024 07:05", "2024-03-05 07:05:00.0000000"},
        {"March 5, 2024", "2024-03-05 00:00:00.0000000"},
        {"Mar 5, 2024 7:05:09 PM", "2024-03-05 19:05:09.0000000"},
        {"mar 5 2024 07:05:09", "2024-03-05 07:05:09.0000000"},
    };
    for (const Case& c : cases) {
        clock().InitServerTime(c.text);
        EXPECT_EQ(TimeUtil::ToText(clock().GetServerTime()), c.local) << c.text;
    }
}

TEST_F(ServerClockTest, TheRealTimeCounterIsReadInSinglePrecision) {
    ScopedZone zone("UTC");
    // 0.1 has no exact binary form, so the reading taken at the start already carries a rounding
    // error.
    time().advance(0.1);
    clock().InitServerTime("2024-03-05 07:05:09");
    time().advance(10.0);
    // float(10.1) - float(0.1) is 10.00000038 s: in double precision it would be 10 s exactly.
    EXPECT_EQ(TimeUtil::ToText(clock().GetServerTime()), "2024-03-05 07:05:19.0000004");
}

TEST_F(ServerClockTest, RejectedTextKeepsThePreviousClock) {
    ScopedZone zone("UTC");
    Debug::EnableLog = true;
    clock().InitServerTime("2024-03-05 07:05:09");
    const std::string too_long(200, '1');
    // Several rows break a single rule: 30 February, hour 24, minute 60, a two-digit year, an
    // offset of 15 hours, month 13, hour 13 with PM. The row with Wed is rejected because 5 March
    // 2024 was a Tuesday, so the weekday is checked against the date.
    for (const char* text :
         {"", "not a date", "2024-02-30 00:00:00", "2024-03-05 24:00:00", "2024-03-05 07:60",
          "2024-03-05 07:05:09 junk", "24-03-05", "2024-03-05T07:05:09+15:00", "13/5/2024 7:05:09 AM",
          "3/5/2024 13:05:09 PM", "2/30/2024", "Smarch 5, 2024", "5 March 2024 junk", "Tue, 05 Mar 2024 07:05:09 XYZ",
          "Wed, 05 Mar 2024 07:05:09 GMT", too_long.c_str()}) {
        // Written out by hand, not with EXPECT_THROW, so that the message of the error can be
        // examined.
        try {
            clock().InitServerTime(text);
            ADD_FAILURE() << "accepted " << text;
        } catch (const engine::FormatError& error) {
            // The message gives only the length of the text: "not a date" must be reported as 10
            // characters.
            EXPECT_NE(std::string(error.what()).find(std::to_string(std::string_view(text).size()) + " characters"),
                      std::string::npos)
                << error.what();
            // The empty text is skipped because an empty string is found in every message.
            if (*text) {
                EXPECT_EQ(std::string(error.what()).find(text), std::string::npos) << "the text is not quoted";
            }
        }
        EXPECT_TRUE(log->contains(std::string("Init ") + text)) << "the line comes before the parse";
    }
    EXPECT_EQ(TimeUtil::ToText(clock().GetServerTime()), "2024-03-05 07:05:09.0000000");
}

// Texts just outside the numeric forms, which a general date reader would take, and the edges
// just inside them.
TEST_F(ServerClockTest, NumericFormsKeepTheirShape) {
    ScopedZone zone("UTC");
    // A valid start gives the check after the loop a known value, which shows that none of the
    // rejected texts moved the clock.
    clock().InitServerTime("2024-03-05 07:05:09");
    // An offset needs its sign, two hour digits and minutes below 60, with nothing left open after
    // its colon. A fraction needs seconds before it and digits after its point. Year 0, a sign
    // before the month and a T with no time are refused as well.
    for (const char* text : {"2024-07-15 12:00:00 0200", "2024-07-15 12:00:00+8:00", "2024-07-15 12:00:00+01:60",
                             "2024-07-15 12:00:00+02:", "2024-07-15 12:00:.5", "2024-07-15 12:00:09.",
                             "2024-07-15 12:00:009", "2024-+7-15", "0000-07-15", "2024-07-15T"}) {
        EXPECT_THROW(clock().InitServerTime(text), engine::FormatError) << text;
    }
    EXPECT_EQ(TimeUtil::ToText(clock().GetServerTime()), "2024-03-05 07:05:09.0000000");

    struct Case {
        const char* text;
        const char* local;
    };
    // At 14:59 the offset is still accepted: noon minus 14:59 is 21:01 on the day before. Extra
    // fraction digits are cut, not rounded. Directly after a bare date, -01:30 is read as the time
    // of day and not as an offset.
    const Case cases[] = {
        {"2024-07-15 12:00:00+14:59", "2024-07-14 21:01:00.0000000"},
        {"2024-07-15 12:00:00.12345679999", "2024-07-15 12:00:00.1234567"},
        {"2024-07-15 T12:00 Z", "2024-07-15 12:00:00.0000000"},
        {"2024-07-15-01:30", "2024-07-15 01:30:00.0000000"},
    };
    for (const Case& c : cases) {
        clock().InitServerTime(c.text);
        EXPECT_EQ(TimeUtil::ToText(clock().GetServerTime()), c.local) << c.text;
    }
}
