#include "velmora/text/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace velmora::text {
namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Length of the well-formed sequence at the start of `bytes`, or 0 when it is ill-formed.
std::size_t sequence_length(std::string_view bytes) {
  const auto byte = [&](std::size_t index) { return static_cast<std::uint8_t>(bytes[index]); };
  const auto lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint8_t lowest = 0x80;
  std::uint8_t highest = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) lowest = 0xA0;   // overlong
    if (lead == 0xED) highest = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) lowest = 0x90;   // overlong
    if (lead == 0xF4) highest = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  if (byte(1) < lowest || byte(1) > highest) return 0;
  for (std::size_t index = 2; index < length; ++index) {
    if (byte(index) < 0x80 || byte(index) > 0xBF) return 0;
  }
  return length;
}

// The payload bits of a lead byte for each sequence length.
constexpr std::uint8_t lead_payload_mask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
constexpr std::uint8_t continuation_payload_mask = 0x3F;
constexpr int continuation_payload_bits = 6;

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto length = sequence_length(bytes);
    if (length == 0) return false;
    bytes.remove_prefix(length);
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const auto length = sequence_length(bytes);
    if (length == 0) {
      text += replacement_character;
      bytes.remove_prefix(1);
    } else {
      text += bytes.substr(0, length);
      bytes.remove_prefix(length);
    }
  }
  return text;
}

std::optional<char32_t> next_code_point(std::string_view bytes, std::size_t& position) {
  if (position >= bytes.size()) return std::nullopt;
  const std::string_view rest = bytes.substr(position);
  const auto length = sequence_length(rest);
  if (length == 0) return std::nullopt;
  auto code_point = static_cast<char32_t>(static_cast<std::uint8_t>(rest[0]) & lead_payload_mask[length]);
  for (std::size_t index = 1; index < length; ++index) {
    code_point = (code_point << continuation_payload_bits) |
                 (static_cast<std::uint8_t>(rest[index]) & continuation_payload_mask);
  }
  position += length;
  return code_point;
}

}  // namespace velmora::text
