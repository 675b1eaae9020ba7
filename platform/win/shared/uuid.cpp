// Version-4 UUIDs from the layer's random bytes, and the UUID text forms.
#include "velmora/win/random.hpp"

#include <algorithm>
#include <array>

namespace velmora::win {
namespace {

constexpr std::string_view hex_digits = "0123456789abcdef";
constexpr std::string_view urn_prefix = "urn:uuid:";
constexpr std::size_t plain_length = 32;
constexpr std::size_t hyphenated_length = 36;
constexpr std::array<std::size_t, 4> hyphen_positions{8, 13, 18, 23};
constexpr std::size_t version_byte = 6;
constexpr std::size_t variant_byte = 8;

std::optional<std::uint8_t> hex_value(char digit) {
  if (digit >= '0' && digit <= '9') return static_cast<std::uint8_t>(digit - '0');
  if (digit >= 'a' && digit <= 'f') return static_cast<std::uint8_t>(digit - 'a' + 10);
  if (digit >= 'A' && digit <= 'F') return static_cast<std::uint8_t>(digit - 'A' + 10);
  return std::nullopt;
}

std::optional<Uuid> parse_hex_digits(std::string_view digits) {
  Uuid uuid{};
  for (std::size_t index = 0; index < uuid.size(); ++index) {
    auto high = hex_value(digits[2 * index]);
    auto low = hex_value(digits[2 * index + 1]);
    if (!high || !low) return std::nullopt;
    uuid[index] = static_cast<std::uint8_t>(*high << 4 | *low);
  }
  return uuid;
}

std::optional<Uuid> parse_hyphenated(std::string_view text) {
  if (text.size() != hyphenated_length) return std::nullopt;
  std::string digits;
  for (std::size_t index = 0; index < text.size(); ++index) {
    bool hyphen_expected = std::find(hyphen_positions.begin(), hyphen_positions.end(), index) != hyphen_positions.end();
    if (hyphen_expected != (text[index] == '-')) return std::nullopt;
    if (!hyphen_expected) digits += text[index];
  }
  return parse_hex_digits(digits);
}

}  // namespace

std::string new_uuid_v4() {
  auto bytes = random_bytes(sizeof(Uuid));
  bytes[version_byte] = static_cast<std::uint8_t>((bytes[version_byte] & 0x0f) | 0x40);
  bytes[variant_byte] = static_cast<std::uint8_t>((bytes[variant_byte] & 0x3f) | 0x80);
  std::string text;
  for (std::size_t index = 0; index < bytes.size(); ++index) {
    if (std::find(hyphen_positions.begin(), hyphen_positions.end(), text.size()) != hyphen_positions.end()) {
      text += '-';
    }
    text += hex_digits[bytes[index] >> 4];
    text += hex_digits[bytes[index] & 0x0f];
  }
  return text;
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  if (text.size() == plain_length) return parse_hex_digits(text);
  if (text.starts_with(urn_prefix)) return parse_hyphenated(text.substr(urn_prefix.size()));
  if (text.size() == hyphenated_length + 2 && text.front() == '{' && text.back() == '}') {
    return parse_hyphenated(text.substr(1, hyphenated_length));
  }
  return parse_hyphenated(text);
}

}  // namespace velmora::win
