#include "wide_text.hpp"

#include <cstdint>

#include "velmora/text/utf8.hpp"

namespace velmora::win {
namespace {

constexpr char32_t first_surrogate = 0xD800;
constexpr char32_t first_low_surrogate = 0xDC00;
constexpr char32_t last_surrogate = 0xDFFF;
constexpr char32_t first_supplementary = 0x10000;
constexpr int surrogate_payload_bits = 10;
constexpr char32_t surrogate_payload_mask = 0x3FF;

void append_utf16(std::wstring& wide, char32_t character) {
  if (character < first_supplementary) {
    wide += static_cast<wchar_t>(character);
    return;
  }
  const char32_t offset = character - first_supplementary;
  wide += static_cast<wchar_t>(first_surrogate + (offset >> surrogate_payload_bits));
  wide += static_cast<wchar_t>(first_low_surrogate + (offset & surrogate_payload_mask));
}

bool is_high_surrogate(char32_t unit) { return unit >= first_surrogate && unit < first_low_surrogate; }
bool is_low_surrogate(char32_t unit) { return unit >= first_low_surrogate && unit <= last_surrogate; }

}  // namespace

Result<std::wstring> wide_text(std::string_view text) {
  std::wstring wide;
  wide.reserve(text.size());
  std::size_t position = 0;
  while (position < text.size()) {
    const auto character = text::next_code_point_or_lone_surrogate(text, position);
    if (!character || *character == 0) return std::unexpected(Error{error_code::invalid_name});
    append_utf16(wide, *character);
  }
  return wide;
}

std::string narrow_text(std::wstring_view wide) {
  std::string text;
  text.reserve(wide.size());
  for (std::size_t index = 0; index < wide.size(); ++index) {
    auto unit = static_cast<char32_t>(static_cast<std::uint16_t>(wide[index]));
    if (is_high_surrogate(unit) && index + 1 < wide.size()) {
      auto next = static_cast<char32_t>(static_cast<std::uint16_t>(wide[index + 1]));
      if (is_low_surrogate(next)) {
        unit = first_supplementary + ((unit - first_surrogate) << surrogate_payload_bits) + (next - first_low_surrogate);
        ++index;
      }
    }
    text::append_utf8(text, unit);
  }
  return text;
}

}  // namespace velmora::win
