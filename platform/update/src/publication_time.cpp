#include "velmora/update/publication_time.hpp"

#include <algorithm>
#include <sstream>
#include <string>

#include <date/date.h>

namespace velmora::update {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Checks the fixed shape "dddd-dd-ddTdd:dd:dd[.d+](Z|±dd:dd)", which the date library's parser
// is more lenient about (it takes one-digit months, for instance), and writes the text in the
// one form the library is asked to read: "T" and a numeric offset.
std::optional<std::string> in_parser_form(std::string_view text) {
  constexpr std::string_view date_time_shape = "dddd-dd-ddTdd:dd:dd";
  if (text.size() < date_time_shape.size()) return std::nullopt;
  std::string form(text.substr(0, date_time_shape.size()));
  for (std::size_t index = 0; index < date_time_shape.size(); ++index) {
    const char expected = date_time_shape[index];
    const char found = form[index];
    const bool fits = expected == 'd'   ? is_digit(found)
                      : expected == 'T' ? (found == 'T' || found == 't')
                                        : found == expected;
    if (!fits) return std::nullopt;
  }
  form[10] = 'T';
  std::string_view rest = text.substr(date_time_shape.size());
  if (rest.starts_with('.')) {
    std::size_t digits = 1;
    while (digits < rest.size() && is_digit(rest[digits])) ++digits;
    if (digits == 1) return std::nullopt;
    // Microseconds are the finest the instant keeps; further digits are dropped.
    form += rest.substr(0, std::min<std::size_t>(digits, 1 + 6));
    rest.remove_prefix(digits);
  }
  if (rest == "Z" || rest == "z") return form + "+00:00";
  const bool numeric_offset = rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && is_digit(rest[1]) &&
                              is_digit(rest[2]) && rest[3] == ':' && rest[4] >= '0' && rest[4] <= '5' &&
                              is_digit(rest[5]);
  if (!numeric_offset) return std::nullopt;
  return form + std::string(rest);
}

}  // namespace

std::optional<PublicationTime> parse_rfc3339(std::string_view text) {
  const auto form = in_parser_form(text);
  if (!form) return std::nullopt;
  std::istringstream stream(*form);
  PublicationTime instant;
  std::chrono::minutes offset{};
  // The library refuses days that do not exist (February 30) and times out of range.
  stream >> date::parse("%FT%T%Ez", instant, offset);
  if (stream.fail() || stream.peek() != std::char_traits<char>::eof()) return std::nullopt;
  if (std::chrono::abs(offset) >= std::chrono::hours{24}) return std::nullopt;
  return instant;
}

}  // namespace velmora::update
