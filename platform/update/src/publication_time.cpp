#include "velmora/update/publication_time.hpp"

#include <algorithm>
#include <sstream>
#include <string>

#include <date/date.h>

#include "ascii.hpp"

namespace velmora::update {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view date_time_shape = "dddd-dd-ddTdd:dd:dd";
constexpr std::size_t seconds_position = 17;
constexpr std::string_view leap_second = "60";
// The minute a leap second ends, in UTC.
constexpr auto last_minute_of_day = 23h + 59min;

// The text in the one form the date library is asked to read, and whether it named a leap second.
struct ParserForm {
  std::string text;
  bool leap_second = false;
};

// Checks the fixed shape "dddd-dd-ddTdd:dd:dd[.d+](Z|±dd:dd)", which the date library's parser
// is more lenient about (it takes one-digit months, for instance), and writes the text in the
// one form the library is asked to read: "T", a numeric offset, and second 59 for a leap second's
// 60, which the library refuses.
std::optional<ParserForm> in_parser_form(std::string_view text) {
  if (text.size() < date_time_shape.size()) return std::nullopt;
  ParserForm form{.text = std::string(text.substr(0, date_time_shape.size()))};
  for (std::size_t index = 0; index < date_time_shape.size(); ++index) {
    const char expected = date_time_shape[index];
    const char found = form.text[index];
    const bool fits = expected == 'd'   ? is_digit(found)
                      : expected == 'T' ? (found == 'T' || found == 't')
                                        : found == expected;
    if (!fits) return std::nullopt;
  }
  form.text[10] = 'T';
  if (form.text.substr(seconds_position) == leap_second) {
    form.leap_second = true;
    form.text.replace(seconds_position, leap_second.size(), "59");
  }
  std::string_view rest = text.substr(date_time_shape.size());
  if (rest.starts_with('.')) {
    std::size_t digits = 1;
    while (digits < rest.size() && is_digit(rest[digits])) ++digits;
    if (digits == 1) return std::nullopt;
    // Microseconds are the finest the instant keeps; further digits are dropped.
    form.text += rest.substr(0, std::min<std::size_t>(digits, 1 + 6));
    rest.remove_prefix(digits);
  }
  if (rest == "Z" || rest == "z") {
    form.text += "+00:00";
    return form;
  }
  const bool numeric_offset = rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && is_digit(rest[1]) &&
                              is_digit(rest[2]) && rest[3] == ':' && rest[4] >= '0' && rest[4] <= '5' &&
                              is_digit(rest[5]);
  if (!numeric_offset) return std::nullopt;
  form.text += rest;
  return form;
}

// A leap second is inserted only as the last second of a UTC day. The clock has no room for it:
// every instant inside it becomes the last microsecond of that day, so that it still comes after
// every earlier time and before the next day.
std::optional<PublicationTime> in_leap_second(PublicationTime second_59) {
  const auto day = std::chrono::floor<std::chrono::days>(second_59);
  if (std::chrono::floor<std::chrono::minutes>(second_59) - day != last_minute_of_day) return std::nullopt;
  return PublicationTime{day + std::chrono::days{1} - PublicationTime::duration{1}};
}

}  // namespace

std::optional<PublicationTime> parse_rfc3339(std::string_view text) {
  const auto form = in_parser_form(text);
  if (!form) return std::nullopt;
  std::istringstream stream(form->text);
  PublicationTime instant;
  std::chrono::minutes offset{};
  // The library refuses days that do not exist (February 30) and times out of range.
  stream >> date::parse("%FT%T%Ez", instant, offset);
  if (stream.fail() || stream.peek() != std::char_traits<char>::eof()) return std::nullopt;
  if (std::chrono::abs(offset) >= std::chrono::hours{24}) return std::nullopt;
  if (form->leap_second) return in_leap_second(instant);
  return instant;
}

}  // namespace velmora::update
