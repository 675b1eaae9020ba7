// Form decoding (the sign-in callback's query, for one): whatever it decodes encodes and decodes
// again to the same fields.
#include "fuzz_check.hpp"
#include "velmora/http/form.hpp"

using velmora::fuzz::expect;
namespace http = velmora::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = http::form_decode(velmora::fuzz::input_text(data, size));
  const auto encoded = http::form_encode(fields);
  expect(http::form_decode(encoded) == fields, "decoded fields survive encoding and decoding");
  return 0;
}
