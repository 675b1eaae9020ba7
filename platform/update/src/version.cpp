#include "velmora/update/version.hpp"

#include <algorithm>
#include <charconv>

#include "ascii.hpp"

namespace velmora::update {
namespace {

bool is_identifier_character(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view text) { return std::ranges::all_of(text, is_digit); }

// A number of the core: digits only, no leading zero unless it is "0", and within 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty() || !all_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Dot-separated, non-empty identifiers of letters, digits and hyphens; in a pre-release part a
// numeric identifier has no leading zero.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view text, bool pre_release) {
  std::vector<std::string> identifiers;
  for (const std::string_view identifier : split(text, '.')) {
    if (identifier.empty() || !std::ranges::all_of(identifier, is_identifier_character)) return std::nullopt;
    if (pre_release && identifier.size() > 1 && identifier.front() == '0' && all_digits(identifier)) {
      return std::nullopt;
    }
    identifiers.emplace_back(identifier);
  }
  return identifiers;
}

// Numeric identifiers by value (compared as digit strings, so any length works), at equal value
// the longer text (more leading zeros) above; numeric below alphanumeric; alphanumeric ones in
// ASCII order.
std::strong_ordering compare_identifier(std::string_view left, std::string_view right) {
  const bool left_numeric = all_digits(left);
  const bool right_numeric = all_digits(right);
  if (left_numeric != right_numeric) return left_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  if (!left_numeric) return left.compare(right) <=> 0;
  const auto significant = [](std::string_view digits) {
    const std::size_t first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view{} : digits.substr(first);
  };
  const std::string_view left_value = significant(left);
  const std::string_view right_value = significant(right);
  if (const auto by_length = left_value.size() <=> right_value.size(); by_length != 0) return by_length;
  if (const auto by_digits = left_value.compare(right_value) <=> 0; by_digits != 0) return by_digits;
  return left.size() <=> right.size();
}

// Identifier by identifier; when one list is a prefix of the other, the shorter ranks lower.
std::strong_ordering compare_identifiers(const std::vector<std::string>& left, const std::vector<std::string>& right) {
  const std::size_t common = std::min(left.size(), right.size());
  for (std::size_t index = 0; index < common; ++index) {
    if (const auto order = compare_identifier(left[index], right[index]); order != 0) return order;
  }
  return left.size() <=> right.size();
}

std::string join(const std::vector<std::string>& identifiers) {
  std::string text;
  for (const auto& identifier : identifiers) {
    if (!text.empty()) text += '.';
    text += identifier;
  }
  return text;
}

}  // namespace

// GCC 12 warns falsely on a string literal joined to a std::string temporary (GCC bug 105651).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
std::string Version::text() const {
  std::string written = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) written += "-" + join(pre_release);
  if (!build.empty()) written += "+" + join(build);
  return written;
}
#pragma GCC diagnostic pop

std::optional<Version> parse_version(std::string_view text) {
  Version version;
  const std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    auto build = parse_identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    version.build = std::move(*build);
    text = text.substr(0, plus);
  }
  const std::size_t hyphen = text.find('-');
  if (hyphen != std::string_view::npos) {
    auto pre_release = parse_identifiers(text.substr(hyphen + 1), true);
    if (!pre_release) return std::nullopt;
    version.pre_release = std::move(*pre_release);
    text = text.substr(0, hyphen);
  }
  const auto numbers = split(text, '.');
  if (numbers.size() != 3) return std::nullopt;
  const auto major = parse_number(numbers[0]);
  const auto minor = parse_number(numbers[1]);
  const auto patch = parse_number(numbers[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::strong_ordering compare_versions(const Version& left, const Version& right) {
  if (const auto order = left.major <=> right.major; order != 0) return order;
  if (const auto order = left.minor <=> right.minor; order != 0) return order;
  if (const auto order = left.patch <=> right.patch; order != 0) return order;
  if (left.pre_release.empty() != right.pre_release.empty()) {
    return left.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (const auto order = compare_identifiers(left.pre_release, right.pre_release); order != 0) return order;
  return compare_identifiers(left.build, right.build);
}

}  // namespace velmora::update
