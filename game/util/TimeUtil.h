#pragma once
// Time arithmetic and texts shared by the launcher and the game code: counts from the local
// epoch, duration and clock texts, date differences, and a server clock that runs on with the
// device's real-time counter once the server's time is known.
//
// A date-time (TimeUtil::DateTime) is a local wall-clock value in 100 ns ticks with no zone
// mark: differences are differences of wall-clock values. Valid date-times lie between
// 0001-01-01 00:00:00 and 9999-12-31 23:59:59.9999999; results outside that range are an
// engine::ArgumentOutOfRangeError.
//
// The local epoch is 1970-01-01 00:00:00 UTC moved to wall-clock time with the offset the local
// zone had on that date. Counts from it equal Unix time only where the zone's present offset is
// its 1970 offset.
//
// Texts are culture-invariant: InitServerTime reads "yyyy-MM-dd HH:mm:ss" ("/" may separate the
// date, "T" the time; seconds and a fraction, kept to 7 digits, are optional) with an optional
// zone designator ("Z", "+HH:mm", "+HHmm", "+HH"), which converts the value to local time, in
// at most 256 characters; and the other common forms: RFC 1123 ("Tue, 05 Mar 2024 07:05:09
// GMT"), "M/d/yyyy h:mm:ss tt" (also without seconds, or on a 24-hour clock), and English month
// names ("5 March 2024 07:05", "Mar 5, 2024 7:05:09 AM"). Days takes the calendar date through
// the short form "yyyy-MM-dd".
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/scene/Component.h"

class TimeUtil : public engine::Component {
public:
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
    using DateTime = std::chrono::local_time<Ticks>;

    // Counts from the local epoch to now.
    static std::int64_t GetNowTimeFrom1970();
    static std::int64_t GetNowTimeSecontFrom1970();
    // True Unix time, whatever the zone: for what leaves the device (request times, report
    // stamps), where the local epoch would be an hour off in some zones.
    static std::int64_t UnixTimeMilliseconds();
    static std::int64_t UnixTimeSeconds();
    // time (ms from the local epoch) minus now; positive for a moment in the future.
    static std::int64_t GetTotalMillisecondsToNow(std::int64_t time);
    static std::int64_t GetTimeFrom1970(DateTime dateTime);
    // The argument counts seconds from 1970-01-01 00:00:00 UTC, whatever its name says.
    static DateTime UnixTimeStampToDateTime(double milliseconds);

    // "yyyy-MM-dd HH:mm:ss" (year unpadded) of now plus addMinutes.
    static std::string GetAddTimestamp(std::int32_t addMinutes);
    // "HH:mm" of now.
    static std::string GetDateString();

    // "h:m:s" of a duration in milliseconds; hours are not wrapped at 24.
    static std::string ConvertLongTime(std::int64_t time);
    // "hhH mmM" of a duration in milliseconds.
    static std::string ConvertLongTimeRotarytable(std::int64_t time);
    // "h:m:s" of seconds in single precision, rounding down (a negative time borrows from hours).
    static std::string ConvertTime(float time);
    // "m:ss" of whole seconds.
    static std::string ConvertTimeHellDoubleBonus(std::int32_t time);

    // Absolute difference in seconds.
    static double ExecDateDiff(DateTime dateBegin, DateTime dateEnd);
    // Whole days from the start of dateBegin's calendar day to dateEnd, truncated toward zero.
    static std::int32_t Days(DateTime dateBegin, DateTime dateEnd);

    // Server clock: follows real time, not game time.
    void InitServerTime(const std::string& serverTime);
    DateTime GetServerTime() const;

    void update() override;

    float m_DeltaTime = 0.0f;

    // Local wall-clock now.
    static DateTime Now();
    // The local epoch in wall-clock time.
    static DateTime LocalEpoch();
    // A wall-clock value from its fields (local, no zone conversion).
    static DateTime MakeDateTime(int year, unsigned month, unsigned day, int hour = 0, int minute = 0, int second = 0);
    // "yyyy-MM-dd HH:mm:ss.fffffff", for messages and tests.
    static std::string ToText(DateTime dateTime);

private:
    friend struct SystemTestAccess;
    // Tests: a fixed "now" (a UTC instant, shown in the local zone); nullopt: the system clock.
    static void SetNowForTests(std::optional<std::chrono::system_clock::time_point> now);

    DateTime serverSynchronizationTime = std::chrono::local_days{std::chrono::year{1} / std::chrono::January / 1};
    double serverSynchronizationTimer = 0.0;
    bool isServerInit = false;
};

// Registers TimeUtil with the component registry, so scenes and templates can attach it.
void RegisterUtilComponents();
