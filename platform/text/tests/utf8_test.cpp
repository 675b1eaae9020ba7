#include "velmora/text/utf8.hpp"

#include <gtest/gtest.h>

namespace velmora::text {
namespace {

struct Utf8Case {
  std::string_view name;
  std::string_view bytes;
  bool valid;
  std::string_view repaired;
};

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, checks_and_repairs) {
  EXPECT_EQ(is_valid_utf8(GetParam().bytes), GetParam().valid);
  EXPECT_EQ(to_valid_utf8(GetParam().bytes), GetParam().repaired);
}


INSTANTIATE_TEST_SUITE_P(
    Sequences, Utf8Test,
    ::testing::Values(Utf8Case{"ascii", "abc", true, "abc"},
                      Utf8Case{"every_length", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true,
                               "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
                      Utf8Case{"lone_continuation", "a\x80" "b", false, "a\xEF\xBF\xBD" "b"},
                      Utf8Case{"overlong_slash", "\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
                      Utf8Case{"surrogate", "\xED\xA0\x80", false,
                               "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                      Utf8Case{"last_code_point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
                      Utf8Case{"overlong_nul", "\xE0\x80\x80", false,
                               "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                      Utf8Case{"past_unicode", "\xF4\x90\x80\x80", false,
                               "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                      Utf8Case{"truncated_at_end", "ok\xE2\x82", false, "ok\xEF\xBF\xBD\xEF\xBF\xBD"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(NextCodePoint, decodes_each_sequence_and_stops_before_an_ill_formed_one) {
  const std::string_view bytes = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xED\xA0\x80";
  std::size_t position = 0;
  for (char32_t expected : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}) EXPECT_EQ(next_code_point(bytes, position), expected);
  EXPECT_EQ(position, 10U);
  EXPECT_EQ(next_code_point(bytes, position), std::nullopt) << "an encoded surrogate";
  EXPECT_EQ(position, 10U);
  position = bytes.size();
  EXPECT_EQ(next_code_point(bytes, position), std::nullopt);
}

}  // namespace
}  // namespace velmora::text
