#include "velmora/json/record_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <limits>

namespace velmora::json {
namespace {

// Nesting beyond this is refused rather than built; no record of the application comes close.
constexpr std::size_t maximum_depth = 512;

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

bool is_repeated_member(const Value& value) { return value.is_discarded(); }

// A number of the document that lies beyond a double's range: which number it is, counted in
// document order, and its sign.
struct NumberBeyondRange {
  std::size_t ordinal;
  bool negative;
};

// The parser refuses a number beyond a double's range outright, which would fail a whole record
// over a member nobody reads. Such a number is shown to the parser as 0 and built as an infinity
// of its sign: a member that is skipped may hold any well-formed number, and no reader takes an
// infinity for what it reads.
struct NumbersBeyondRange {
  std::string text;  // the document with each of them written as 0; empty when there are none
  std::vector<NumberBeyondRange> numbers;
};

constexpr std::string_view number_characters = "0123456789+-.eE";

// The whole token is one number of the JSON grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view token) {
  std::size_t at = 0;
  const auto digits = [&] {
    const std::size_t start = at;
    while (at < token.size() && token[at] >= '0' && token[at] <= '9') ++at;
    return at - start;
  };
  if (at < token.size() && token[at] == '-') ++at;
  const std::size_t integer_start = at;
  const std::size_t integer_digits = digits();
  if (integer_digits == 0 || (integer_digits > 1 && token[integer_start] == '0')) return false;
  if (at < token.size() && token[at] == '.') {
    ++at;
    if (digits() == 0) return false;
  }
  if (at < token.size() && (token[at] == 'e' || token[at] == 'E')) {
    ++at;
    if (at < token.size() && (token[at] == '+' || token[at] == '-')) ++at;
    if (digits() == 0) return false;
  }
  return at == token.size();
}

// The power of ten of a JSON number's first significant digit, held within a bound far beyond any
// double either way. Only asked of a number that is not zero.
std::int64_t leading_power_of_ten(std::string_view token) {
  constexpr std::int64_t bound = std::int64_t{1} << 40;
  const std::size_t exponent_at = std::min(token.find_first_of("eE"), token.size());
  const std::string_view mantissa = token.substr(0, exponent_at);
  const auto point = static_cast<std::int64_t>(std::min(mantissa.find('.'), mantissa.size()));
  const auto first_significant = static_cast<std::int64_t>(mantissa.find_first_of("123456789"));
  const std::int64_t power = first_significant < point ? point - first_significant - 1 : point - first_significant;

  std::string_view exponent_text = token.substr(std::min(exponent_at + 1, token.size()));
  const bool negative_exponent = exponent_text.starts_with('-');
  if (exponent_text.starts_with('-') || exponent_text.starts_with('+')) exponent_text.remove_prefix(1);
  std::int64_t exponent = 0;
  for (const char digit : exponent_text) exponent = std::min(exponent * 10 + (digit - '0'), bound);
  return power + (negative_exponent ? -exponent : exponent);
}

// True for a number that overflows a double; one too close to zero becomes zero and is no concern.
bool beyond_double_range(std::string_view token) {
  double value = 0;
  if (std::from_chars(token.data(), token.data() + token.size(), value).ec != std::errc::result_out_of_range) {
    return false;
  }
  return leading_power_of_ten(token) > 0;
}

NumbersBeyondRange find_numbers_beyond_range(std::string_view text) {
  NumbersBeyondRange found;
  std::size_t ordinal = 0;
  std::size_t copied = 0;  // how much of `text` stands in `found.text`
  bool in_string = false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char next = text[at];
    if (in_string) {
      if (next == '\\') {
        ++at;
      } else if (next == '"') {
        in_string = false;
      }
      continue;
    }
    if (next == '"') in_string = true;
    if (next != '-' && (next < '0' || next > '9')) continue;
    const std::size_t end = std::min(text.find_first_not_of(number_characters, at), text.size());
    const std::string_view token = text.substr(at, end - at);
    if (is_json_number(token) && beyond_double_range(token)) {
      found.numbers.push_back({ordinal, token.starts_with('-')});
      found.text.append(text.substr(copied, at - copied)).append("0");
      copied = end;
    }
    ++ordinal;
    at = end - 1;
  }
  if (!found.numbers.empty()) found.text.append(text.substr(copied));
  return found;
}

// Builds the document from parser events. A member name repeated within one object turns that
// member into a discarded value; whatever followed it is built into a scratch value and dropped.
// The numbers in `beyond_range` are built as infinities in place of the 0 the parser was shown.
class DocumentBuilder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  explicit DocumentBuilder(std::span<const NumberBeyondRange> beyond_range) : beyond_range_(beyond_range) {}

  bool null() { return place(Value(nullptr)) != nullptr; }
  bool boolean(bool value) { return place(Value(value)) != nullptr; }
  bool number_integer(number_integer_t value) { return place(number(Value(value))) != nullptr; }
  bool number_unsigned(number_unsigned_t value) { return place(number(Value(value))) != nullptr; }
  bool number_float(number_float_t value, const string_t&) { return place(number(Value(value))) != nullptr; }
  bool string(string_t& value) { return place(Value(std::move(value))) != nullptr; }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    pending_key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  Value take_document() { return std::move(root_); }

 private:
  Value* place(Value value) {
    if (open_containers_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Value& parent = *open_containers_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    auto [member, inserted] = parent.emplace(pending_key_, Value());
    if (!inserted) {
      member.value() = Value(Value::value_t::discarded);
      return &scratch_.emplace_back(std::move(value));
    }
    member.value() = std::move(value);
    return &member.value();
  }

  Value number(Value parsed) {
    const std::size_t ordinal = numbers_seen_++;
    if (beyond_range_.empty() || beyond_range_.front().ordinal != ordinal) return parsed;
    const bool negative = beyond_range_.front().negative;
    beyond_range_ = beyond_range_.subspan(1);
    constexpr auto infinity = std::numeric_limits<number_float_t>::infinity();
    return Value(negative ? -infinity : infinity);
  }

  bool open(Value container) {
    if (open_containers_.size() >= maximum_depth) return false;
    Value* placed = place(std::move(container));
    open_containers_.push_back(placed);
    return true;
  }

  bool close() {
    open_containers_.pop_back();
    return true;
  }

  std::span<const NumberBeyondRange> beyond_range_;
  std::size_t numbers_seen_ = 0;
  Value root_;
  std::vector<Value*> open_containers_;
  std::deque<Value> scratch_;
  std::string pending_key_;
};

// As the value is written, except a number beyond range, which JSON writes as null.
std::string float_text(double value) {
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return Value(value).dump();
}

std::string describe_found(const Value& found) {
  switch (found.type()) {
    case Value::value_t::string: return "string " + found.dump();
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "integer `" + found.dump() + "`";
    case Value::value_t::number_float: return "floating point `" + float_text(found.get<double>()) + "`";
    case Value::value_t::boolean: return "boolean `" + found.dump() + "`";
    case Value::value_t::null: return "null";
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    case Value::value_t::discarded: return "duplicate field";
    case Value::value_t::binary: return "byte array";
  }
  return "value";
}

std::optional<std::vector<const Value*>> object_members(const Value& object,
                                                        std::span<const std::string_view> names,
                                                        std::size_t required) {
  std::vector<const Value*> members(names.size(), nullptr);
  for (std::size_t index = 0; index < names.size(); ++index) {
    auto found = object.find(names[index]);
    if (found == object.end()) {
      if (index < required) return std::nullopt;
      continue;
    }
    if (is_repeated_member(*found)) return std::nullopt;
    members[index] = &*found;
  }
  return members;
}

std::optional<std::vector<const Value*>> array_members(const Value& array,
                                                       std::span<const std::string_view> names,
                                                       std::size_t required) {
  if (array.size() < required || array.size() > names.size()) return std::nullopt;
  std::vector<const Value*> members(names.size(), nullptr);
  std::transform(array.begin(), array.end(), members.begin(), [](const Value& item) { return &item; });
  return members;
}

}  // namespace

std::optional<Value> parse_document(std::string_view text) {
  if (text.starts_with(byte_order_mark)) return std::nullopt;
  // The parser takes a NUL byte for the end of its input, so whatever follows one would pass
  // unread. No JSON text holds that byte (a string escapes its control characters).
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const auto beyond_range = find_numbers_beyond_range(text);
  if (!beyond_range.numbers.empty()) text = beyond_range.text;
  DocumentBuilder builder(beyond_range.numbers);
  bool parsed = false;
  try {
    parsed = Value::sax_parse(text, &builder, Value::input_format_t::json, true);
  } catch (const Value::exception&) {
    return std::nullopt;
  }
  if (!parsed) return std::nullopt;
  return builder.take_document();
}

bool holds_repeated_member(const Value& value) {
  // Without recursion: the depth limit keeps a document shallow, but not every value is parsed.
  std::vector<const Value*> pending{&value};
  while (!pending.empty()) {
    const Value& next = *pending.back();
    pending.pop_back();
    if (is_repeated_member(next)) return true;
    if (next.is_structured()) {
      for (const auto& child : next) pending.push_back(&child);
    }
  }
  return false;
}

std::optional<std::vector<const Value*>> record_members(const Value& value,
                                                        std::span<const std::string_view> names,
                                                        std::size_t required) {
  required = std::min(required, names.size());
  if (value.is_object()) return object_members(value, names, required);
  if (value.is_array()) return array_members(value, names, required);
  return std::nullopt;
}

std::string describe_mismatch(const Value& found, std::string_view expected) {
  return "invalid type: " + describe_found(found) + ", expected " + std::string(expected);
}

std::expected<std::string, std::string> read_text(const Value& value) {
  if (!value.is_string()) return std::unexpected(describe_mismatch(value, "a string"));
  return value.get<std::string>();
}

std::expected<bool, std::string> read_bool(const Value& value) {
  if (!value.is_boolean()) return std::unexpected(describe_mismatch(value, "a boolean"));
  return value.get<bool>();
}

std::expected<std::uint64_t, std::string> read_unsigned(const Value& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() == 0) return 0;
  return std::unexpected(describe_mismatch(value, "u64"));
}

std::expected<std::optional<std::string>, std::string> read_optional_text(const Value& value) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return std::unexpected(describe_mismatch(value, "a string or null"));
  return std::optional<std::string>(value.get<std::string>());
}

}  // namespace velmora::json
