#include "velmora/http/form.hpp"

#include <gtest/gtest.h>

namespace velmora::http {
namespace {

struct EncodeCase {
  std::string value;
  std::string encoded;
};

TEST(FormEncode, KeepsTheUrlencodedSetAndEscapesEverythingElse) {
  const EncodeCase cases[] = {
      {"AZaz09*-._", "AZaz09*-._"},
      {"a b", "a+b"},
      {"+&=%~!'()", "%2B%26%3D%25%7E%21%27%28%29"},
      {"[{\"k\":1}]", "%5B%7B%22k%22%3A1%7D%5D"},
      {"/?#", "%2F%3F%23"},
      {"\xE2\x80\x99", "%E2%80%99"},
      {std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
      {"", ""},
  };
  for (const auto& [value, encoded] : cases) {
    const FormField field{"v", value};
    EXPECT_EQ(form_encode({&field, 1}), "v=" + encoded) << value;
  }
}

TEST(FormEncode, JoinsFieldsInOrder) {
  const std::vector<FormField> fields = {{"grant_type", "refresh_token"}, {"client id", "a+b"}, {"", ""}};
  EXPECT_EQ(form_encode(fields), "grant_type=refresh_token&client+id=a%2Bb&=");
  EXPECT_EQ(form_encode({}), "");
}

struct DecodeCase {
  std::string text;
  std::vector<FormField> fields;
};

TEST(FormDecode, FollowsTheWhatwgRules) {
  const DecodeCase cases[] = {
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a+b=c+d", {{"a b", "c d"}}},
      {"a=%2B%26%3d", {{"a", "+&="}}},
      {"a=1=2", {{"a", "1=2"}}},
      {"flag&=v&a=", {{"flag", ""}, {"", "v"}, {"a", ""}}},
      {"&&a=1&&", {{"a", "1"}}},
      {"a=%zz%4&b=%", {{"a", "%zz%4"}, {"b", "%"}}},
      {"a=%E2%80%99", {{"a", "\xE2\x80\x99"}}},
      {"a=%FF", {{"a", "\xEF\xBF\xBD"}}},
      {"a=%E2%80", {{"a", "\xEF\xBF\xBD"}}},
      {"a=%ED%A0%80", {{"a", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"state=x&state=y", {{"state", "x"}, {"state", "y"}}},
      {"", {}},
  };
  for (const auto& [text, fields] : cases) EXPECT_EQ(form_decode(text), fields) << text;
}

TEST(FormDecode, ReadsBackWhatWasEncoded) {
  const std::vector<FormField> fields = {{"iss", "https://account.example/oauth2"}, {"x y", "[\"a b\",\xE2\x80\x99]"}};
  EXPECT_EQ(form_decode(form_encode(fields)), fields);
}

}  // namespace
}  // namespace velmora::http
