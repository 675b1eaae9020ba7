// Strict reading of JSON records: every record the application reads (service answers, saved
// sign-in, settings, command arguments) goes through these rules, so they hold in one place.
// A record is a JSON object (members in any order, unknown names skipped, a known name given
// twice refused, required members present) or a positional array of the record's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::json {

using Value = nlohmann::json;

// Parses one whole document: JSON white space around it is allowed, any other byte (a NUL byte
// included) refuses it. A member name that occurs twice in one object is kept once, marked so
// that a record naming it refuses the value; a repeated name that no record asks for is skipped
// like any unknown member.
std::optional<Value> parse_document(std::string_view text);

// True when an object anywhere inside `value` gave a member name twice. A reader that hands a
// whole value on, rather than reading named members, refuses such a value with this.
bool holds_repeated_member(const Value& value);

// The members of a record, one pointer per field name in the order given; a field that may be
// absent and is absent is null. The first `required` names must be present; the array form holds
// between `required` and all of them. Nothing when the value breaks a rule.
std::optional<std::vector<const Value*>> record_members(const Value& value,
                                                        std::span<const std::string_view> names,
                                                        std::size_t required);

inline std::optional<std::vector<const Value*>> record_members(
    const Value& value, std::span<const std::string_view> names) {
  return record_members(value, names, names.size());
}

// Strict value readers: no conversion between JSON types. The error is the type-mismatch text,
// naming the value found and what was expected, e.g. `invalid type: string "yes", expected a boolean`.
std::expected<std::string, std::string> read_text(const Value& value);
std::expected<bool, std::string> read_bool(const Value& value);
std::expected<std::uint64_t, std::string> read_unsigned(const Value& value);
std::expected<std::optional<std::string>, std::string> read_optional_text(const Value& value);

// Reads a JSON array whose every element the element reader accepts.
template <class Reader>
auto read_list(const Value& value, Reader&& read_element)
    -> std::optional<std::vector<typename decltype(read_element(value))::value_type>> {
  if (!value.is_array()) return std::nullopt;
  std::vector<typename decltype(read_element(value))::value_type> items;
  items.reserve(value.size());
  for (const auto& element : value) {
    auto item = read_element(element);
    if (!item) return std::nullopt;
    items.push_back(std::move(*item));
  }
  return items;
}

// The type-mismatch text for a value found where `expected` ("a string", "a boolean", ...) was wanted.
std::string describe_mismatch(const Value& found, std::string_view expected);

}  // namespace velmora::json
