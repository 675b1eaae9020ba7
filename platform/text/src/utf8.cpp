/*
 * Validates, repairs, decodes and encodes UTF-8. Checking, repairing and decoding all rest on
 * sequence_length, which judges the sequence at the front of a view, and advance by the length it
 * returns. Its 0 for an ill-formed start makes the check fail, the repair substitute a character,
 * and decoding stop without moving the position. Only decoding can ask for encoded surrogates to
 * be taken; the encoder writes them as they come.
 */
#include "velmora/text/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace velmora::text {
namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Whether a surrogate written as three bytes (ED A0..BF 80..BF) counts as a sequence.
enum class Surrogates : bool { refused, taken };

// Length of the well-formed sequence at the start of `bytes`, or 0 when it is ill-formed.
std::size_t sequence_length(std::string_view bytes, Surrogates surrogates = Surrogates::refused) {
  const auto byte = [&](std::size_t index) { return static_cast<std::uint8_t>(bytes[index]); };
  // Reads the first byte unchecked, so callers must pass a non-empty view; the loops and decode
  // test for that first.
  const auto lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // These bounds apply to the second byte alone, where some leads allow less: after E0 it starts
  // at A0, as E0 A0 80 is U+0800, the first value that needs three bytes.
  std::uint8_t lowest = 0x80;
  std::uint8_t highest = 0xBF;
  // C0 and C1 are left out because they could only spell values below 0x80: C1 BF would be 0x7F.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) lowest = 0xA0;   // overlong
    if (lead == 0xED && surrogates == Surrogates::refused) highest = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) lowest = 0x90;   // overlong
    if (lead == 0xF4) highest = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  // Must come before the later bytes are read; a sequence cut off by the end counts as ill-formed.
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

constexpr char32_t first_high_surrogate = 0xD800;
constexpr char32_t first_low_surrogate = 0xDC00;
constexpr char32_t last_low_surrogate = 0xDFFF;

// The code point of the sequence at position, which moves past it; none, with position unchanged,
// when the sequence there is ill-formed or position is at the end.
std::optional<char32_t> decode(std::string_view bytes, std::size_t& position, Surrogates surrogates) {
  if (position >= bytes.size()) return std::nullopt;
  const std::string_view rest = bytes.substr(position);
  const auto length = sequence_length(rest, surrogates);
  if (length == 0) return std::nullopt;
  // For E2 82 AC the lead leaves 2, the next byte makes it 0x82, and the last makes it 0x20AC.
  auto code_point = static_cast<char32_t>(static_cast<std::uint8_t>(rest[0]) & lead_payload_mask[length]);
  for (std::size_t index = 1; index < length; ++index) {
    code_point = (code_point << continuation_payload_bits) |
                 (static_cast<std::uint8_t>(rest[index]) & continuation_payload_mask);
  }
  position += length;
  return code_point;
}

bool is_high_surrogate(char32_t code_point) {
  return code_point >= first_high_surrogate && code_point < first_low_surrogate;
}
bool is_low_surrogate(char32_t code_point) {
  return code_point >= first_low_surrogate && code_point <= last_low_surrogate;
}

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
  // Only a starting size: each replaced byte becomes three, so the result can outgrow it.
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const auto length = sequence_length(bytes);
    if (length == 0) {
      text += replacement_character;
      // Skips a single byte, so well-formed text right after a broken start is kept. ED A0 80
      // therefore gives three replacement characters, since A0 and 80 cannot start a sequence
      // either.
      bytes.remove_prefix(1);
    } else {
      text += bytes.substr(0, length);
      bytes.remove_prefix(length);
    }
  }
  return text;
}

void append_utf8(std::string& text, char32_t code_point) {
  const auto add = [&](char32_t bits) { text += static_cast<char>(bits); };
  if (code_point < 0x80) {
    add(code_point);
  } else if (code_point < 0x800) {
    add(0xC0 | code_point >> 6);
    add(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    // U+20AC gives 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C, that is E2 82 AC. Surrogates fall in
    // this branch too.
    add(0xE0 | code_point >> 12);
    add(0x80 | (code_point >> 6 & 0x3F));
    add(0x80 | (code_point & 0x3F));
  } else {
    add(0xF0 | code_point >> 18);
    add(0x80 | (code_point >> 12 & 0x3F));
    add(0x80 | (code_point >> 6 & 0x3F));
    add(0x80 | (code_point & 0x3F));
  }
}

std::optional<char32_t> next_code_point(std::string_view bytes, std::size_t& position) {
  return decode(bytes, position, Surrogates::refused);
}

std::optional<char32_t> next_code_point_or_lone_surrogate(std::string_view bytes, std::size_t& position) {
  // Decodes on a copy, so a refused pair leaves the caller's position at its high half.
  std::size_t after = position;
  const auto code_point = decode(bytes, after, Surrogates::taken);
  if (!code_point) return std::nullopt;
  if (is_high_surrogate(*code_point)) {
    // Looks ahead without consuming: a high surrogate followed by anything but a low one moves the
    // position by its own three bytes. Nothing looks back, so a caller that skipped a refused high
    // half would get the low half as an unpaired one.
    std::size_t ignored = after;
    const auto next = decode(bytes, ignored, Surrogates::taken);
    if (next && is_low_surrogate(*next)) return std::nullopt;
  }
  position = after;
  return code_point;
}

}  // namespace velmora::text
