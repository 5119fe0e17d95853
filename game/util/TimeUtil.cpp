#include "game/util/TimeUtil.h"

#include <time.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <locale>
#include <regex>
#include <sstream>

// The date library reads a seconds field into a variable it leaves unset when the read fails,
// then converts it before it checks the stream; the value is never used (the stream has
// failed). GCC 12 warns about that read at -O2; clang has no such warning.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <date/date.h>
#pragma GCC diagnostic pop

#include "engine/core/Engine.h"
#include "engine/core/Errors.h"
#include "engine/scene/ComponentRegistry.h"
#include "game/launch/Debug.h"

using namespace std::chrono;
using DateTime = TimeUtil::DateTime;
using Ticks = TimeUtil::Ticks;

namespace {

std::optional<system_clock::time_point> g_now_for_tests;

constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr sys_days kMinDay = sys_days{year{1} / January / 1};
constexpr sys_days kMaxDayEnd = sys_days{year{10000} / January / 1};

bool in_range(Ticks since_1970) {
    return since_1970 >= kMinDay.time_since_epoch() && since_1970 < kMaxDayEnd.time_since_epoch();
}

DateTime checked(DateTime value, const char* what) {
    if (!in_range(value.time_since_epoch()))
        throw engine::ArgumentOutOfRangeError(std::string(what) + ": the date-time lies outside years 1 to 9999");
    return value;
}

// The local zone's offset from UTC at a UTC instant, in seconds. tzset first, so a changed TZ
// takes effect (localtime_r alone may keep the zone it read first). The C library, not the date
// library's zones: the date library's current zone is /etc/localtime's alone and ignores TZ.
seconds utc_offset_at(std::int64_t utc_seconds) {
    ::tzset();
    const time_t instant = static_cast<time_t>(utc_seconds);
    struct tm fields {};
    if (!::localtime_r(&instant, &fields))
        throw engine::ArgumentOutOfRangeError("the instant cannot be shown in the local time zone");
    return seconds{fields.tm_gmtoff};
}

DateTime to_local(sys_time<Ticks> instant) {
    if (!in_range(instant.time_since_epoch()))
        throw engine::ArgumentOutOfRangeError("the instant lies outside years 1 to 9999");
    auto whole = floor<seconds>(instant.time_since_epoch());
    return DateTime{instant.time_since_epoch() + utc_offset_at(whole.count())};
}

Ticks ticks_of_seconds(double seconds_value, const char* what) {
    // Beyond this no valid date-time can come out, and the conversion would not fit 64 bits.
    constexpr double kLimit = 400'000'000'000.0;
    if (!std::isfinite(seconds_value) || std::fabs(seconds_value) > kLimit)
        throw engine::ArgumentOutOfRangeError(std::string(what) + ": the number of seconds is out of range");
    return Ticks{std::llround(seconds_value * static_cast<double>(kTicksPerSecond))};
}

// Single precision rounded down to a 32-bit integer; outside that range a clear error.
std::int32_t floor_to_int(float value) {
    if (!(value >= -2147483648.0f && value < 2147483648.0f))
        throw engine::ArgumentOutOfRangeError("the duration does not fit a 32-bit count");
    return static_cast<std::int32_t>(std::floor(value));
}

// At least two characters, "0" on the left; "-1" stays as it is.
std::string pad2(std::int64_t value) {
    std::string text = std::to_string(value);
    if (text.size() < 2) text.insert(text.begin(), 2 - text.size(), '0');
    return text;
}

struct Fields {
    int year;
    unsigned month, day;
    long hour, minute, second;
    std::int64_t fraction;  // ticks below the second
};

Fields fields_of(DateTime value) {
    auto day = floor<days>(value);
    year_month_day date{day};
    Ticks rest = value - day;
    hh_mm_ss<Ticks> time{rest};
    return {static_cast<int>(date.year()),
            static_cast<unsigned>(date.month()),
            static_cast<unsigned>(date.day()),
            static_cast<long>(time.hours().count()),
            static_cast<long>(time.minutes().count()),
            static_cast<long>(time.seconds().count()),
            time.subseconds().count()};
}

std::string short_date(DateTime value) {
    Fields f = fields_of(value);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", f.year, f.month, f.day);
    return text;
}

// Names the text by its length, never by its content: it may come from a server.
[[noreturn]] void not_a_date(std::string_view text) {
    throw engine::FormatError("a text of " + std::to_string(text.size()) +
                              " characters was not recognized as a valid date-time");
}

// The numeric forms: "yyyy-MM-dd", "/" in place of "-", then optionally a time "HH:mm" (after
// spaces or "T") with seconds and a fraction of any length, then optionally "Z", "+HH", "+HHmm"
// or "+HH:mm" (hours up to 14); spaces around. The pattern checks that shape, for date::parse
// also takes texts outside it (a month with a sign, seconds such as ".5" or "009", an offset
// without a sign or with minutes above 59); date::parse reads the fields, checks the calendar
// and the time of day, and applies the offset.
const std::regex& numeric_shape() {
    static const std::regex pattern(R"(\s*\d{4}([-/])\d{1,2}\1\d{1,2})"
                                    R"((\s*(T?)\d{1,2}:\d{1,2}(:\d{1,2}(\.\d+)?)?)?)"
                                    R"(\s*(Z|[+-](?:0\d|1[0-4])(?:(:?)[0-5]\d)?)?\s*)");
    return pattern;
}

DateTime parse_numeric_date_time(std::string_view text) {
    // The pattern's matcher goes one call deeper for each character it takes: the limit keeps
    // the stack shallow, far above the longest of these forms (33 characters with a fraction of
    // seven digits and an offset).
    constexpr std::size_t kMaxLength = 256;
    std::string input(text);
    std::smatch shape;
    if (input.size() > kMaxLength || !std::regex_match(input, shape, numeric_shape())) not_a_date(text);
    enum { kSeparator = 1, kTime, kT, kSeconds, kFraction, kZone, kColon };

    std::string format = std::string(" %Y") + shape.str(kSeparator) + "%m" + shape.str(kSeparator) + "%d";
    if (shape[kTime].matched) {
        format += shape[kT].length() > 0 ? " T%H:%M" : " %H:%M";
        if (shape[kSeconds].matched) format += ":%S";
    }
    if (shape[kZone].matched) format += shape.str(kZone) == "Z" ? " Z" : shape[kColon].length() > 0 ? " %Ez" : " %z";
    format += " ";
    // A tick is the seventh decimal; date::parse would round the digits below it, these forms
    // drop them.
    constexpr std::ptrdiff_t kKept = 1 + 7;
    if (shape[kFraction].length() > kKept)
        input.erase(static_cast<std::size_t>(shape.position(kFraction) + kKept),
                    static_cast<std::size_t>(shape[kFraction].length() - kKept));

    std::istringstream in(input);
    in.imbue(std::locale::classic());
    date::local_time<Ticks> wall;
    std::chrono::minutes offset{0};
    in >> date::parse(format, wall, offset);
    if (in.fail() || in.peek() != std::char_traits<char>::eof() || !in_range(wall.time_since_epoch())) not_a_date(text);
    if (!shape[kZone].matched) return DateTime{wall.time_since_epoch()};
    // A zone designator names an instant; show it in the local zone.
    return to_local(sys_time<Ticks>{wall.time_since_epoch() - offset});
}

// The other common forms, read in the invariant culture: RFC 1123, "M/d/yyyy h:mm:ss tt" and
// dates with English month names. A form with a zone names an instant, shown in the local zone.
struct Form {
    const char* format;
    enum { Local, Utc, Offset } zone;
};
constexpr Form kForms[] = {
    {"%a, %d %b %Y %H:%M:%S GMT", Form::Utc},
    {"%a, %d %b %Y %H:%M:%S UTC", Form::Utc},
    {"%a, %d %b %Y %H:%M:%S %z", Form::Offset},
    {"%d %b %Y %H:%M:%S GMT", Form::Utc},
    {"%m/%d/%Y %I:%M:%S %p", Form::Local},
    {"%m/%d/%Y %I:%M %p", Form::Local},
    {"%m/%d/%Y %H:%M:%S", Form::Local},
    {"%m/%d/%Y %H:%M", Form::Local},
    {"%m/%d/%Y", Form::Local},
    {"%d %b %Y %H:%M:%S", Form::Local},
    {"%d %b %Y %H:%M", Form::Local},
    {"%d %b %Y", Form::Local},
    {"%b %d, %Y %I:%M:%S %p", Form::Local},
    {"%b %d, %Y %H:%M:%S", Form::Local},
    {"%b %d, %Y", Form::Local},
    {"%b %d %Y %H:%M:%S", Form::Local},
    {"%b %d %Y", Form::Local},
};

std::optional<DateTime> parse_common_form(std::string_view text) {
    // Anything longer is no date; the limit also bounds the work of the tries below.
    constexpr std::size_t kMaxLength = 64;
    std::string trimmed(text);
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.pop_back();
    trimmed.erase(0, trimmed.find_first_not_of(" \t\r\n"));
    if (trimmed.empty() || trimmed.size() > kMaxLength) return std::nullopt;
    for (const Form& form : kForms) {
        std::istringstream in(trimmed);
        in.imbue(std::locale::classic());
        date::local_time<Ticks> wall;
        std::chrono::minutes offset{0};
        if (form.zone == Form::Offset) in >> date::parse(form.format, wall, offset);
        else in >> date::parse(form.format, wall);
        if (in.fail() || in.peek() != std::char_traits<char>::eof()) continue;
        const Ticks value = wall.time_since_epoch();
        if (!in_range(value)) continue;
        if (form.zone == Form::Local) return DateTime{value};
        return to_local(sys_time<Ticks>{value - offset});
    }
    return std::nullopt;
}

DateTime parse_date_time(std::string_view text) {
    try {
        return parse_numeric_date_time(text);
    } catch (const engine::FormatError&) {
        if (auto value = parse_common_form(text)) return *value;
        throw;
    }
}

}  // namespace

DateTime TimeUtil::Now() {
    system_clock::time_point now = g_now_for_tests ? *g_now_for_tests : system_clock::now();
    return to_local(floor<Ticks>(now));
}

DateTime TimeUtil::LocalEpoch() { return DateTime{Ticks{utc_offset_at(0)}}; }

DateTime TimeUtil::MakeDateTime(int year_value, unsigned month_value, unsigned day_value, int hour, int minute,
                                int second) {
    year_month_day date{year{year_value}, month{month_value}, day{day_value}};
    if (year_value < 1 || year_value > 9999 || !date.ok() || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 59)
        throw engine::ArgumentOutOfRangeError("MakeDateTime: not a valid date and time of day");
    return DateTime{local_days{date}.time_since_epoch() + hours{hour} + minutes{minute} + seconds{second}};
}

std::string TimeUtil::ToText(DateTime dateTime) {
    Fields f = fields_of(dateTime);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02ld:%02ld:%02ld.%07lld", f.year, f.month, f.day, f.hour,
                  f.minute, f.second, static_cast<long long>(f.fraction));
    return text;
}

void TimeUtil::SetNowForTests(std::optional<system_clock::time_point> now) { g_now_for_tests = now; }

std::int64_t TimeUtil::GetNowTimeFrom1970() { return GetTimeFrom1970(Now()); }

std::int64_t TimeUtil::UnixTimeMilliseconds() {
    system_clock::time_point now = g_now_for_tests ? *g_now_for_tests : system_clock::now();
    return duration_cast<milliseconds>(now.time_since_epoch()).count();
}

std::int64_t TimeUtil::UnixTimeSeconds() {
    system_clock::time_point now = g_now_for_tests ? *g_now_for_tests : system_clock::now();
    return duration_cast<seconds>(now.time_since_epoch()).count();
}

std::int64_t TimeUtil::GetNowTimeSecontFrom1970() { return duration_cast<seconds>(Now() - LocalEpoch()).count(); }

std::int64_t TimeUtil::GetTotalMillisecondsToNow(std::int64_t time) {
    // Wraps like the 64-bit arithmetic of the callers instead of overflowing.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(time) -
                                     static_cast<std::uint64_t>(GetNowTimeFrom1970()));
}

std::int64_t TimeUtil::GetTimeFrom1970(DateTime dateTime) {
    return duration_cast<milliseconds>(dateTime - LocalEpoch()).count();
}

DateTime TimeUtil::UnixTimeStampToDateTime(double milliseconds_value) {
    Ticks offset = ticks_of_seconds(milliseconds_value, "UnixTimeStampToDateTime");
    return checked(to_local(sys_time<Ticks>{offset}), "UnixTimeStampToDateTime");
}

std::string TimeUtil::GetAddTimestamp(std::int32_t addMinutes) {
    DateTime t = checked(Now() + minutes{addMinutes}, "GetAddTimestamp");
    Fields f = fields_of(t);
    return std::to_string(f.year) + "-" + pad2(f.month) + "-" + pad2(f.day) + " " + pad2(f.hour) + ":" +
           pad2(f.minute) + ":" + pad2(f.second);
}

std::string TimeUtil::GetDateString() {
    Fields f = fields_of(Now());
    return pad2(f.hour) + ":" + pad2(f.minute);
}

std::string TimeUtil::ConvertLongTime(std::int64_t time) {
    // Hours times 3600000 in 64 bits: 32 bits would overflow from 597 hours on.
    std::int32_t h = floor_to_int(static_cast<float>(time / 3600000));
    std::int64_t r = time - static_cast<std::int64_t>(h) * 3600000;
    std::int32_t m = floor_to_int(static_cast<float>(r / 60000));
    std::int32_t s = floor_to_int(static_cast<float>((r - static_cast<std::int64_t>(m) * 60000) / 1000));
    return pad2(h) + ":" + pad2(m) + ":" + pad2(s);
}

std::string TimeUtil::ConvertLongTimeRotarytable(std::int64_t time) {
    std::int32_t h = floor_to_int(static_cast<float>(time / 3600000));
    std::int64_t r = time - static_cast<std::int64_t>(h) * 3600000;
    std::int32_t m = floor_to_int(static_cast<float>(r / 60000));
    return pad2(h) + "H " + pad2(m) + "M";
}

std::string TimeUtil::ConvertTime(float time) {
    std::int32_t h = floor_to_int(time / 3600.0f);
    time = time - static_cast<float>(static_cast<std::int64_t>(h) * 3600);
    std::int32_t m = floor_to_int(time / 60.0f);
    std::int32_t s = floor_to_int(time - static_cast<float>(static_cast<std::int64_t>(m) * 60));
    return pad2(h) + ":" + pad2(m) + ":" + pad2(s);
}

std::string TimeUtil::ConvertTimeHellDoubleBonus(std::int32_t time) {
    std::int32_t m = time / 60;
    std::int32_t s = time - m * 60;
    return std::to_string(m) + ":" + pad2(s);
}

double TimeUtil::ExecDateDiff(DateTime dateBegin, DateTime dateEnd) {
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(dateBegin.time_since_epoch().count(), dateEnd.time_since_epoch().count(), &difference))
        throw engine::ArgumentOutOfRangeError("ExecDateDiff: the date-times are too far apart");
    if (difference < 0) difference = -difference;
    return static_cast<double>(difference) / static_cast<double>(kTicksPerSecond);
}

std::int32_t TimeUtil::Days(DateTime dateBegin, DateTime dateEnd) {
    // The calendar day through its short text, read back at 00:00.
    DateTime start = parse_date_time(short_date(dateBegin));
    return static_cast<std::int32_t>(duration_cast<days>(dateEnd - start).count());
}

void TimeUtil::InitServerTime(const std::string& serverTime) {
    Debug::Log("Init " + serverTime);
    DateTime received = parse_date_time(serverTime);
    float real = static_cast<float>(engine::Engine::current().clock().real_time_since_startup());
    serverSynchronizationTime = received;
    serverSynchronizationTimer = static_cast<double>(real);
    isServerInit = true;
}

DateTime TimeUtil::GetServerTime() const {
    if (!isServerInit) return Now();
    float real = static_cast<float>(engine::Engine::current().clock().real_time_since_startup());
    double elapsed = static_cast<double>(real) - serverSynchronizationTimer;
    return checked(serverSynchronizationTime + ticks_of_seconds(elapsed, "GetServerTime"), "GetServerTime");
}

void TimeUtil::update() { m_DeltaTime = engine::Engine::current().clock().delta_time(); }

void RegisterUtilComponents() { engine::ComponentRegistry::instance().add<TimeUtil>("TimeUtil"); }
