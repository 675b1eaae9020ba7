/*
 * Holds the UTF-8 functions to exact bytes, code points and positions. Two tables of cases cover
 * checking with repair, and decoding with unpaired surrogates; single tests cover strict decoding
 * and encoding with reading back. Positions are compared as well as values, because a refused
 * sequence must leave the position where it was.
 */
#include "velmora/text/utf8.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velmora::text {
namespace {

// One input with its verdict and its repaired form, which equals the input when that is valid. The
// name becomes part of the test's name, so it may hold only letters, digits and underscores.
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


// The literal is split in "a\x80" "b" because a hex escape takes in every hex digit that follows,
// and b is one. F4 8F BF BF and F4 90 80 80 stand on either side of the U+10FFFF limit. A refused
// sequence shows one EF BF BD for each of its bytes, as repair moves on byte by byte.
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
  // The four sequences take 1 + 2 + 3 + 4 bytes.
  EXPECT_EQ(position, 10U);
  EXPECT_EQ(next_code_point(bytes, position), std::nullopt) << "an encoded surrogate";
  EXPECT_EQ(position, 10U);
  position = bytes.size();
  EXPECT_EQ(next_code_point(bytes, position), std::nullopt);
}

TEST(AppendUtf8, writes_each_length_as_it_is_read_back) {
  const std::string_view expected = "a\x7F\xC2\x80\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\xED\xA0\x80";
  // Values on the edges of the lengths: 0x7F and 0x80, 0xFFFF, and 0x10FFFF as the last of all.
  // The surrogate 0xD800 is why the text is read back with the lenient function; next_code_point
  // would stop there.
  const char32_t code_points[] = {U'a', 0x7F, 0x80, 0xE9, 0x20AC, 0xFFFF, 0x1F600, 0x10FFFF, 0xD800};
  std::string written;
  for (char32_t code_point : code_points) append_utf8(written, code_point);
  EXPECT_EQ(written, expected);
  std::size_t position = 0;
  for (char32_t code_point : code_points) EXPECT_EQ(next_code_point_or_lone_surrogate(written, position), code_point);
}

// Text that carries UTF-16 as the system gives it: an unpaired surrogate written as three bytes is
// taken, a pair written so is not, so that each UTF-16 text has exactly one form.
struct LoneSurrogateCase {
  std::string_view name;
  std::string_view bytes;
  std::vector<char32_t> decoded;  // up to the end or the first ill-formed sequence
  std::size_t stopped_at;
};

class LoneSurrogateTest : public ::testing::TestWithParam<LoneSurrogateCase> {};

TEST_P(LoneSurrogateTest, an_unpaired_surrogate_is_taken_and_an_encoded_pair_is_not) {
  std::size_t position = 0;
  std::vector<char32_t> decoded;
  while (auto code_point = next_code_point_or_lone_surrogate(GetParam().bytes, position)) decoded.push_back(*code_point);
  EXPECT_EQ(decoded, GetParam().decoded);
  // The loop ends alike at the end of the text and at a refusal, and the position tells them
  // apart: 3 of 3 bytes for "high", 1 of 7 for "pair_as_two_surrogates".
  EXPECT_EQ(position, GetParam().stopped_at);
}

// Only a high surrogate directly before a low one is refused. In
// "high_then_pair_as_two_surrogates" the first high is followed by another high and is taken; the
// second precedes a low one, so reading stops at 3. In "high_before_a_pair" the four-byte form
// decodes to 0x10000, no low surrogate, so everything is read: 3 + 4 = 7.
INSTANTIATE_TEST_SUITE_P(
    Sequences, LoneSurrogateTest,
    ::testing::Values(
        LoneSurrogateCase{"high", "\xED\xA0\x80", {0xD800}, 3},
        LoneSurrogateCase{"low", "\xED\xBF\xBF", {0xDFFF}, 3},
        LoneSurrogateCase{"low_then_high", "\xED\xB0\x80\xED\xA0\x80", {0xDC00, 0xD800}, 6},
        LoneSurrogateCase{"high_before_a_pair", "\xED\xA0\x80\xF0\x90\x80\x80", {0xD800, 0x10000}, 7},
        LoneSurrogateCase{"low_after_a_pair", "\xF0\x90\x80\x80\xED\xB0\x80", {0x10000, 0xDC00}, 7},
        LoneSurrogateCase{"pair_as_two_surrogates", "a\xED\xA0\x80\xED\xB0\x80", {U'a'}, 1},
        LoneSurrogateCase{"high_then_pair_as_two_surrogates", "\xED\xA0\x80\xED\xA0\x80\xED\xB0\x80", {0xD800}, 3},
        LoneSurrogateCase{"overlong", "\xE0\x80\x80", {}, 0}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace velmora::text
