#pragma once

// Wall-clock dates of the telemetry records and the two forms they are written in.
// The status-style form is seconds since 1 January 2001 as a JSON number; the readings export
// writes ISO 8601 text in UTC with whole seconds.

#include <chrono>
#include <string>
#include <string_view>

#include "Platform/Foundation/JsonCoding.hpp"

namespace ostrel {

using Date = std::chrono::system_clock::time_point;

enum class DateForm { referenceSeconds, iso8601 };

// Seconds from `from` to `to` (negative when `to` lies before `from`).
double secondsBetween(Date from, Date to);
Date addingSeconds(Date date, double seconds);
// ISO 8601 text in UTC with whole seconds ("2024-05-01T12:34:56Z"), from gmtime_r: no locale.
std::string iso8601Text(Date date);

namespace json {

Json encodeDate(Date date, DateForm form);
// Throws JsonDecodeError naming `key` when the value is not a date of the given form.
Date decodeDate(const Json& value, std::string_view key, DateForm form);
Date requiredDate(const Json& object, std::string_view key, DateForm form);

} // namespace json
} // namespace ostrel
