// application/x-www-form-urlencoded encoding and decoding by the WHATWG URL rules. Used for the
// bodies of token and revoke requests, for query parameters of built addresses and for reading
// the query of the loopback sign-in callback.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::http {

struct FormField {
  std::string name{};
  std::string value{};

  bool operator==(const FormField&) const = default;
};

// Bytes of each name and value: ASCII letters, digits and "*-._" stay, a space becomes "+",
// every other byte becomes "%" and two upper-case hexadecimal digits. Fields are joined by "&".
std::string form_encode(std::span<const FormField> fields);

// Splits at "&" (empty sequences skipped), a field at its first "=", turns "+" into a space,
// decodes percent escapes (an invalid escape stays as written) and decodes the bytes as UTF-8,
// an invalid sequence becoming U+FFFD. Fields keep their order; repeated names are all kept.
std::vector<FormField> form_decode(std::string_view text);

}  // namespace velmora::http
