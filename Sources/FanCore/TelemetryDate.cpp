/*
 * Does the date arithmetic for the telemetry and writes and reads dates as JSON, either as seconds
 * since 2001 or as ISO 8601 text. Both reading paths reduce the input to seconds since 1970 and
 * meet in fromUnixSeconds, which refuses what the date type cannot hold. Failures in decoding end
 * in a JsonDecodeError that names the member, while addingSeconds clamps instead of failing.
 * Nothing here depends on the local time zone.
 */
#include "FanCore/TelemetryDate.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string_view>

namespace ostrel {

namespace {

// 2001-01-01T00:00:00Z in seconds since 1970.
constexpr double referenceEpoch = 978307200.0;

// Days since 1970-01-01 of a proleptic Gregorian date (no time zone, no tables).
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    // January and February are counted to the year before, so a leap day falls at the end of the
    // shifted year. 2001-01-01 becomes year 2000, era 5, yoe 0, doy 306, and 5 * 146097 + 306 -
    // 719468 = 11323 days, which times 86400 is referenceEpoch.
    y -= m <= 2;
    // Division truncates toward zero, so a negative year is moved down by 399 first; that keeps
    // yoe in 0 to 399 for January of year 0.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

double unixSeconds(Date date) { return std::chrono::duration<double>(date.time_since_epoch()).count(); }

// The date's tick count for a number of seconds, when the date type can hold it (1677 to 2262).
std::optional<Date::rep> ticks(double seconds) {
    const double count = seconds * Date::period::den / Date::period::num;
    // 2^63 is exact as a double; any double below it converts without overflow.
    constexpr double limit = 9223372036854775808.0;
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    // Converting a double outside the range to an integer would be undefined.
    if (!(count >= -limit && count < limit)) return std::nullopt;
    return static_cast<Date::rep>(count);
}

std::optional<Date> fromUnixSeconds(double seconds) {
    const std::optional<Date::rep> count = ticks(seconds);
    if (!count) return std::nullopt;
    return Date(Date::duration(*count));
}

// Being noreturn, it lets decodeDate use it as a plain statement and end on it without a return
// value.
[[noreturn]] void badDate(std::string_view key) {
    throw json::JsonDecodeError("member \"" + std::string(key) + "\" is not a date");
}

} // namespace

double secondsBetween(Date from, Date to) { return std::chrono::duration<double>(to - from).count(); }

Date addingSeconds(Date date, double seconds) {
    // A sum beyond what the date type holds stops at its edge (a cutoff earlier than every date).
    const Date edge = seconds < 0 ? Date::min() : Date::max();
    // Two checks are needed: the step alone may not fit, or it may fit and the sum overflow. The
    // sign of the step picks the edge, and NaN ends at Date::max().
    const std::optional<Date::rep> delta = ticks(seconds);
    Date::rep sum = 0;
    if (!delta || __builtin_add_overflow(date.time_since_epoch().count(), *delta, &sum)) return edge;
    return Date(Date::duration(sum));
}

std::string iso8601Text(Date date) {
    // Floor rather than truncation matters before 1970: half a second before the epoch gives
    // 23:59:59 of 1969-12-31, not midnight of 1970.
    const auto whole = std::chrono::floor<std::chrono::seconds>(date);
    const std::time_t t = std::chrono::system_clock::to_time_t(whole);
    std::tm parts{};
    gmtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

namespace json {

Json encodeDate(Date date, DateForm form) {
    // 2001-01-01T00:00:01Z is written as 1, and earlier dates come out negative. This form keeps
    // fractions of a second, which the text form drops.
    if (form == DateForm::referenceSeconds) return number(unixSeconds(date) - referenceEpoch);
    return Json(iso8601Text(date));
}

Date decodeDate(const Json& value, std::string_view key, DateForm form) {
    if (form == DateForm::referenceSeconds) {
        if (!value.is_number()) badDate(key);
        const double seconds = value.get<double>();
        if (!std::isfinite(seconds)) badDate(key);
        if (std::optional<Date> date = fromUnixSeconds(seconds + referenceEpoch)) return *date;
        badDate(key);
    }
    if (!value.is_string()) badDate(key);
    const std::string text = value.get<std::string>();
    // Accepted: YYYY-MM-DDTHH:MM:SS, an optional fraction, then "Z" or an offset ±HH:MM.
    static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd";
    if (text.size() < shape.size()) badDate(key);
    // After this loop the first 19 characters are known to be digits and separators in their
    // places, so the stoi calls below cannot throw.
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == 'd' ? !digit : text[i] != shape[i]) badDate(key);
    }
    auto field = [&](std::size_t at, std::size_t length) { return std::stoi(text.substr(at, length)); };
    const int year = field(0, 4), month = field(5, 2), day = field(8, 2);
    const int hour = field(11, 2), minute = field(14, 2), second = field(17, 2);
    // Second 60 is allowed for leap seconds and runs over into the next minute: 23:59:60 becomes
    // midnight of the next day.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) badDate(key);
    std::size_t at = 19;
    double fraction = 0;
    if (at < text.size() && text[at] == '.') {
        std::size_t end = at + 1;
        double scale = 0.1;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
            // Each digit weighs a tenth of the one before: ".25" adds 0.2 and 0.05. A dot without
            // digits is refused below.
            fraction += (text[end] - '0') * scale;
            scale /= 10;
            ++end;
        }
        if (end == at + 1) badDate(key);
        at = end;
    }
    long offset = 0;
    // Both suffix tests compare against the full length, so trailing characters are refused, as is
    // a text with no zone at all.
    if (at + 1 == text.size() && text[at] == 'Z') {
        offset = 0;
    } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
        for (std::size_t i : {at + 1, at + 2, at + 4, at + 5})
            if (text[i] < '0' || text[i] > '9') badDate(key);
        const int oh = field(at + 1, 2), om = field(at + 4, 2);
        if (oh > 23 || om > 59) badDate(key);
        // The offset is subtracted below to reach UTC: 12:00:00+03:00 has offset 10800 and becomes
        // 09:00:00Z.
        offset = (text[at] == '+' ? 1 : -1) * (oh * 3600L + om * 60L);
    } else {
        badDate(key);
    }
    const long long days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    const double seconds = static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second - offset);
    if (std::optional<Date> date = fromUnixSeconds(seconds + fraction)) return *date;
    badDate(key);
}

Date requiredDate(const Json& object, std::string_view key, DateForm form) {
    // Missing and null get messages of their own; decodeDate would report null merely as not a
    // date.
    auto it = object.find(key);
    if (it == object.end()) throw JsonDecodeError("missing member \"" + std::string(key) + "\"");
    if (it->is_null()) throw JsonDecodeError("member \"" + std::string(key) + "\" is null");
    return decodeDate(*it, key, form);
}

} // namespace json
} // namespace ostrel
