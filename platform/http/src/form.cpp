#include "velmora/http/form.hpp"

namespace velmora::http {
namespace {

constexpr std::string_view hex_digits = "0123456789ABCDEF";
constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

bool stays_as_is(unsigned char byte) {
  return (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         byte == '*' || byte == '-' || byte == '.' || byte == '_';
}

void append_encoded(std::string& out, std::string_view text) {
  for (const char character : text) {
    const auto byte = static_cast<unsigned char>(character);
    if (stays_as_is(byte)) {
      out += character;
    } else if (byte == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex_digits[byte >> 4];
      out += hex_digits[byte & 0x0F];
    }
  }
}

int hex_value(char character) {
  if (character >= '0' && character <= '9') return character - '0';
  if (character >= 'A' && character <= 'F') return character - 'A' + 10;
  if (character >= 'a' && character <= 'f') return character - 'a' + 10;
  return -1;
}

// "+" becomes a space; "%" with two hexadecimal digits becomes that byte, any other "%" stays.
std::string decode_bytes(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      bytes += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() &&
               hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  return bytes;
}

// The WHATWG UTF-8 decoder: each maximal invalid subsequence becomes one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t needed = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    if (lead <= 0x7F) {
      out += bytes[i++];
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      if (lead == 0xE0) lower = 0xA0;
      if (lead == 0xED) upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      if (lead == 0xF0) lower = 0x90;
      if (lead == 0xF4) upper = 0x8F;
    } else {
      out += replacement_character;
      ++i;
      continue;
    }
    std::size_t seen = 0;
    while (seen < needed && i + 1 + seen < bytes.size()) {
      const auto next = static_cast<unsigned char>(bytes[i + 1 + seen]);
      if (next < lower || next > upper) break;
      lower = 0x80;
      upper = 0xBF;
      ++seen;
    }
    if (seen == needed) {
      out.append(bytes.substr(i, needed + 1));
    } else {
      out += replacement_character;
    }
    i += 1 + seen;
  }
  return out;
}

}  // namespace

std::string form_encode(std::span<const FormField> fields) {
  std::string out;
  for (const FormField& field : fields) {
    if (!out.empty()) out += '&';
    append_encoded(out, field.name);
    out += '=';
    append_encoded(out, field.value);
  }
  return out;
}

std::vector<FormField> form_decode(std::string_view text) {
  std::vector<FormField> fields;
  while (!text.empty()) {
    const std::size_t end = text.find('&');
    const std::string_view sequence = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (sequence.empty()) continue;
    const std::size_t equals = sequence.find('=');
    const std::string_view name = sequence.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? std::string_view{} : sequence.substr(equals + 1);
    fields.push_back({decode_utf8_lossy(decode_bytes(name)), decode_utf8_lossy(decode_bytes(value))});
  }
  return fields;
}

}  // namespace velmora::http
