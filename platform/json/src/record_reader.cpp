#include "velmora/json/record_reader.hpp"

#include <algorithm>
#include <deque>

namespace velmora::json {
namespace {

// Nesting beyond this is refused rather than built; no record of the application comes close.
constexpr std::size_t maximum_depth = 512;

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

bool is_repeated_member(const Value& value) { return value.is_discarded(); }

// Builds the document from parser events. A member name repeated within one object turns that
// member into a discarded value; whatever followed it is built into a scratch value and dropped.
class DocumentBuilder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  bool null() { return place(Value(nullptr)) != nullptr; }
  bool boolean(bool value) { return place(Value(value)) != nullptr; }
  bool number_integer(number_integer_t value) { return place(Value(value)) != nullptr; }
  bool number_unsigned(number_unsigned_t value) { return place(Value(value)) != nullptr; }
  bool number_float(number_float_t value, const string_t&) { return place(Value(value)) != nullptr; }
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

  Value root_;
  std::vector<Value*> open_containers_;
  std::deque<Value> scratch_;
  std::string pending_key_;
};

std::string describe_found(const Value& found) {
  switch (found.type()) {
    case Value::value_t::string: return "string " + found.dump();
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "integer `" + found.dump() + "`";
    case Value::value_t::number_float: return "floating point `" + found.dump() + "`";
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
  DocumentBuilder builder;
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
