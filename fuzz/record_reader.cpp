// The strict record reader with the records the service and oauth.dat hand it: a document, the
// token, server list and credentials answers, and the saved sign-in read, written and read again;
// and the lenient search for the refresh tokens of a refused token answer.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "velmora/desktop/account/records.hpp"
#include "velmora/json/record_reader.hpp"

namespace {

using velmora::fuzz::expect;
namespace json = velmora::json;

void read_as_record(const json::Value& value) {
  static constexpr std::array<std::string_view, 3> names = {"a", "b", "c"};
  const auto members = json::record_members(value, names, 1);
  if (!members) return;
  for (const json::Value* member : *members) {
    if (member == nullptr) continue;
    (void)json::read_text(*member);
    (void)json::read_bool(*member);
    (void)json::read_unsigned(*member);
    (void)json::read_optional_text(*member);
  }
}

void read_and_write_saved_sign_in(const json::Value& value) {
  const auto saved = velmora::desktop::read_saved(value);
  if (!saved) return;
  const auto written = velmora::desktop::saved_json(*saved).dump();
  const auto reread = json::parse_document(written);
  expect(reread.has_value(), "a written saved sign-in is one JSON document");
  expect(velmora::desktop::read_saved(*reread) == saved, "a saved sign-in reads back as written");
}

// The lenient search finds in a token the strict reader accepts its refresh token and no other.
void find_refresh_tokens(std::string_view text) {
  const auto found = velmora::desktop::refresh_tokens_in(text);
  const auto token = velmora::desktop::parse_token(text);
  if (!token) return;
  const std::vector<std::string> own =
      token->refresh_token.empty() ? std::vector<std::string>{} : std::vector<std::string>{token->refresh_token};
  expect(found == own, "an accepted token answer carries its own refresh token alone");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = velmora::fuzz::input_text(data, size);
  find_refresh_tokens(text);
  (void)velmora::desktop::parse_services(text);
  (void)velmora::desktop::parse_credentials(text);

  const auto document = json::parse_document(text);
  if (!document) return 0;
  // A raw NUL can stand neither inside a JSON string nor between tokens.
  expect(text.find('\0') == std::string_view::npos, "a document holding a NUL byte is refused");
  read_as_record(*document);
  read_and_write_saved_sign_in(*document);
  return 0;
}
