// The publication time of a release: an RFC 3339 date-time such as "2025-03-01T12:30:00Z" or
// "2025-03-01T14:30:00.25+02:00". The feed's `pub_date` must be one.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace velmora::update {

// Microseconds: every instant from year 0000 to 9999 fits, which nanoseconds (1677 to 2262) do
// not.
using PublicationTime = std::chrono::sys_time<std::chrono::microseconds>;

// The instant the text names, its fraction cut to microseconds; nothing when it is not an RFC 3339
// date-time (full date, "T" or "t", full time with optional fraction, "Z", "z" or a numeric
// offset) of a real calendar day. Second 60 is a leap second, which only the last minute of a UTC
// day can hold; the clock has no room for it, so it becomes the last microsecond of that day.
std::optional<PublicationTime> parse_rfc3339(std::string_view text);

}  // namespace velmora::update
