#include "velmora/update/version.hpp"

#include <gtest/gtest.h>

namespace velmora::update {
namespace {

struct OrderCase {
  std::string_view name;
  std::string_view lower;
  std::string_view higher;
};

class VersionOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(VersionOrder, ranks_the_first_below_the_second) {
  const auto lower = parse_version(GetParam().lower);
  const auto higher = parse_version(GetParam().higher);
  ASSERT_TRUE(lower && higher);
  EXPECT_EQ(compare_versions(*lower, *higher), std::strong_ordering::less);
  EXPECT_EQ(compare_versions(*higher, *lower), std::strong_ordering::greater);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VersionOrder,
    ::testing::Values(OrderCase{"patch", "0.3.4", "0.3.5"},
                      OrderCase{"numbers_not_text", "0.3.9", "0.3.10"},
                      OrderCase{"minor_over_patch", "0.3.99", "0.4.0"},
                      OrderCase{"major_over_minor", "0.99.99", "1.0.0"},
                      OrderCase{"pre_release_below_its_release", "0.3.4-rc.1", "0.3.4"},
                      OrderCase{"pre_release_above_the_previous_release", "0.3.4", "0.3.5-alpha"},
                      OrderCase{"numeric_identifiers_by_value", "1.0.0-rc.2", "1.0.0-rc.10"},
                      OrderCase{"numeric_below_alphanumeric", "1.0.0-1", "1.0.0-alpha"},
                      OrderCase{"alphanumeric_in_ascii_order", "1.0.0-Beta", "1.0.0-alpha"},
                      OrderCase{"fewer_identifiers_below", "1.0.0-alpha", "1.0.0-alpha.1"},
                      OrderCase{"long_numbers_by_value", "1.0.0-99999999999999999999", "1.0.0-100000000000000000000"},
                      OrderCase{"no_build_below_build", "0.3.4", "0.3.4+2"},
                      OrderCase{"build_after_pre_release", "0.3.4-rc.1+9", "0.3.4"},
                      OrderCase{"build_numbers_by_value", "0.3.4+2", "0.3.4+10"},
                      OrderCase{"build_leading_zeros_above", "0.3.4+7", "0.3.4+007"}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST(VersionOrder, equal_texts_are_equal) {
  for (const auto text : {"0.3.4", "1.0.0-rc.1", "1.0.0-rc.1+build.5"}) {
    EXPECT_EQ(compare_versions(*parse_version(text), *parse_version(text)), std::strong_ordering::equal) << text;
  }
}

TEST(ParseVersion, keeps_the_parts_and_writes_them_back) {
  const auto version = parse_version("10.20.30-rc.1.x-y+build.007");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->major, 10U);
  EXPECT_EQ(version->minor, 20U);
  EXPECT_EQ(version->patch, 30U);
  EXPECT_EQ(version->pre_release, (std::vector<std::string>{"rc", "1", "x-y"}));
  EXPECT_EQ(version->build, (std::vector<std::string>{"build", "007"}));
  EXPECT_EQ(version->text(), "10.20.30-rc.1.x-y+build.007");
}

TEST(ParseVersion, refuses_what_is_not_a_semantic_version) {
  for (const auto text : {"", "v0.3.5", "0.3", "0.3.4.1", "00.3.4", "0.03.4", "0.3.4-", "0.3.4+", "0.3.4-rc..1",
                          "0.3.4-01", "0.3.4-rc_1", "0.3.4+b@d", " 0.3.4", "0.3.4 ", "0.3.x", "-1.0.0",
                          "18446744073709551616.0.0", "0.3.4-rc.1\n"}) {
    EXPECT_FALSE(parse_version(text)) << text;
  }
  EXPECT_TRUE(parse_version("18446744073709551615.0.0"));
  EXPECT_TRUE(parse_version("0.3.4+01"));  // leading zeros are allowed in build identifiers
}

}  // namespace
}  // namespace velmora::update
