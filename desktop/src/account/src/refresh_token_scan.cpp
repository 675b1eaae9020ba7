// Finding the refresh tokens of a token answer that the strict record reader refused. The service
// may have issued them all the same, so they are revoked rather than forgotten. The body is read
// leniently, as far as its structure can be followed: bytes that are not UTF-8, a member given
// twice and whatever follows the first value do not stop the reading; a byte that breaks the JSON
// structure does, and what was found before it stands.
#include <charconv>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "velmora/desktop/account/records.hpp"
#include "velmora/text/utf8.hpp"

namespace velmora::desktop {
namespace {

constexpr std::string_view refresh_token_name = "refresh_token";
// The array form of a Token: six values, the refresh token fourth.
constexpr std::size_t token_array_length = 6;
constexpr std::size_t refresh_token_position = 3;
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

bool is_blank(char byte) { return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r'; }

bool ends_bare_value(char byte) {
  return is_blank(byte) || byte == '{' || byte == '}' || byte == '[' || byte == ']' || byte == ',' || byte == ':' ||
         byte == '"';
}

// A string's text as JSON decodes it, and whether that text is one the system can keep: UTF-8
// throughout, every escape sound. Only such a text can be written to the revocation list.
struct ScannedText {
  std::string text;
  bool usable = true;
};

class AnswerScan {
 public:
  explicit AnswerScan(std::string_view body) : body_(body) {
    if (body_.starts_with(byte_order_mark)) position_ = byte_order_mark.size();
  }

  std::vector<std::string> refresh_tokens() && {
    while (step()) {
    }
    return std::move(found_);
  }

 private:
  enum class Next { value, key, colon, comma_or_end };

  // Reads one item; false once the first value has ended or the structure breaks.
  bool step() {
    while (position_ < body_.size() && is_blank(body_[position_])) ++position_;
    if (position_ == body_.size()) return false;
    const char byte = body_[position_];
    switch (next_) {
      case Next::key:
        if (byte == '}') return close(byte);
        if (byte != '"') return false;
        return read_key();
      case Next::colon:
        if (byte != ':') return false;
        ++position_;
        next_ = Next::value;
        return true;
      case Next::value:
        if (byte == ']') return close(byte);
        return read_value(byte);
      case Next::comma_or_end:
        if (byte == '}' || byte == ']') return close(byte);
        if (byte != ',') return false;
        ++position_;
        next_ = open_objects_.back() ? Next::key : Next::value;
        return true;
    }
    return false;
  }

  bool read_key() {
    auto key = read_string();
    if (!key) return false;
    if (open_objects_.size() == 1) member_is_refresh_token_ = key->usable && key->text == refresh_token_name;
    next_ = Next::colon;
    return true;
  }

  bool read_value(char byte) {
    const bool at_top_level = open_objects_.size() == 1;
    const std::size_t index = at_top_level ? top_level_values_++ : 0;
    if (byte == '{' || byte == '[') {
      ++position_;
      open_objects_.push_back(byte == '{');
      next_ = byte == '{' ? Next::key : Next::value;
      return true;
    }
    if (byte == '"') {
      auto value = read_string();
      if (!value) return false;
      if (at_top_level && value->usable && !value->text.empty()) take_top_level_text(index, std::move(value->text));
    } else if (ends_bare_value(byte)) {
      return false;
    } else {
      while (position_ < body_.size() && !ends_bare_value(body_[position_])) ++position_;
    }
    if (open_objects_.empty()) return false;  // the body is a single plain value
    next_ = Next::comma_or_end;
    return true;
  }

  void take_top_level_text(std::size_t index, std::string text) {
    if (open_objects_.back()) {
      if (member_is_refresh_token_) add(std::move(text));
    } else if (index == refresh_token_position) {
      fourth_value_ = std::move(text);
    }
  }

  bool close(char byte) {
    const bool object = byte == '}';
    if (open_objects_.empty() || open_objects_.back() != object) return false;
    ++position_;
    open_objects_.pop_back();
    if (!open_objects_.empty()) {
      next_ = Next::comma_or_end;
      return true;
    }
    // The first value has ended: an array counts only when it has the Token's length.
    if (!object && top_level_values_ == token_array_length && fourth_value_) add(std::move(*fourth_value_));
    return false;
  }

  void add(std::string token) {
    if (seen_.insert(token).second) found_.push_back(std::move(token));
  }

  // The string that starts at the quote here; none when the body ends inside it.
  std::optional<ScannedText> read_string() {
    ++position_;
    ScannedText scanned;
    while (position_ < body_.size()) {
      const char byte = body_[position_++];
      if (byte == '"') {
        scanned.usable = scanned.usable && text::is_valid_utf8(scanned.text);
        return scanned;
      }
      if (byte != '\\') {
        scanned.text += byte;
        continue;
      }
      if (position_ == body_.size()) break;
      read_escape(scanned);
    }
    return std::nullopt;
  }

  void read_escape(ScannedText& scanned) {
    const char escaped = body_[position_++];
    switch (escaped) {
      case '"':
      case '\\':
      case '/': scanned.text += escaped; return;
      case 'b': scanned.text += '\b'; return;
      case 'f': scanned.text += '\f'; return;
      case 'n': scanned.text += '\n'; return;
      case 'r': scanned.text += '\r'; return;
      case 't': scanned.text += '\t'; return;
      case 'u': read_code_point(scanned); return;
      default: scanned.usable = false;
    }
  }

  // After "\u": one code point, from a surrogate pair where the first unit asks for one.
  void read_code_point(ScannedText& scanned) {
    const auto unit = hex_unit();
    if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) {
      scanned.usable = false;
      return;
    }
    if (*unit < 0xD800 || *unit > 0xDBFF) {
      text::append_utf8(scanned.text, *unit);
      return;
    }
    const bool low_follows = body_.substr(position_).starts_with("\\u");
    if (low_follows) position_ += 2;
    const auto low = low_follows ? hex_unit() : std::nullopt;
    if (!low || *low < 0xDC00 || *low > 0xDFFF) {
      scanned.usable = false;
      return;
    }
    text::append_utf8(scanned.text, 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00));
  }

  // Four hexadecimal digits, consumed only when all four are there.
  std::optional<char32_t> hex_unit() {
    if (body_.size() - position_ < 4) return std::nullopt;
    const char* const digits = body_.data() + position_;
    std::uint32_t unit = 0;
    const auto [end, error] = std::from_chars(digits, digits + 4, unit, 16);
    if (error != std::errc() || end != digits + 4) return std::nullopt;
    position_ += 4;
    return static_cast<char32_t>(unit);
  }

  std::string_view body_;
  std::size_t position_ = 0;
  Next next_ = Next::value;
  std::vector<bool> open_objects_;  // per open container, outermost first: object (true) or array
  std::size_t top_level_values_ = 0;
  bool member_is_refresh_token_ = false;  // the member being read of the outermost object
  std::optional<std::string> fourth_value_;
  std::vector<std::string> found_;
  std::unordered_set<std::string> seen_;  // what found_ holds
};

}  // namespace

std::vector<std::string> refresh_tokens_in(std::string_view body) { return AnswerScan(body).refresh_tokens(); }

}  // namespace velmora::desktop
