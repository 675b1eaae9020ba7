// URL parsing and normalisation: whatever parses writes out as text that parses to the same URL,
// and adding query fields keeps it a URL.
#include <array>

#include "fuzz_check.hpp"
#include "velmora/http/url.hpp"

using velmora::fuzz::expect;
namespace http = velmora::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto url = http::parse_url(velmora::fuzz::input_text(data, size));
  if (!url) return 0;
  const auto again = http::parse_url(url->text());
  expect(again.has_value(), "a parsed URL written out parses again");
  expect(*again == *url, "a parsed URL written out parses to the same URL");

  static const std::array<http::FormField, 2> fields{{{"state", "a b&c"}, {"code", "\xc3\xa9="}}};
  const auto extended = http::with_query(*url, fields);
  expect(http::parse_url(extended.text()).has_value(), "a URL with added query fields parses");
  return 0;
}
