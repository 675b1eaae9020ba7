#include "velmora/update/publication_time.hpp"

#include <gtest/gtest.h>

namespace velmora::update {
namespace {

using namespace std::chrono;

TEST(ParseRfc3339, reads_the_instant_with_offsets_and_fractions) {
  const auto noon = sys_days{year{2025} / March / 1} + 12h + 30min;
  EXPECT_EQ(parse_rfc3339("2025-03-01T12:30:00Z"), noon);
  EXPECT_EQ(parse_rfc3339("2025-03-01t12:30:00z"), noon);
  EXPECT_EQ(parse_rfc3339("2025-03-01T14:30:00+02:00"), noon);
  EXPECT_EQ(parse_rfc3339("2025-03-01T07:00:00-05:30"), noon);
  EXPECT_EQ(parse_rfc3339("2025-03-01T12:30:00.25Z"), noon + 250ms);
  EXPECT_EQ(parse_rfc3339("2025-03-01T12:30:00.1234567891234Z"), noon + 123456us);
  EXPECT_EQ(parse_rfc3339("2024-02-29T00:00:00Z"), sys_days{year{2024} / February / 29});
}

TEST(ParseRfc3339, reads_a_leap_second_as_the_last_microsecond_of_its_utc_day) {
  const auto end_of_2016 = sys_days{year{2017} / January / 1} - 1us;
  EXPECT_EQ(parse_rfc3339("2016-12-31T23:59:60Z"), end_of_2016);
  EXPECT_EQ(parse_rfc3339("2016-12-31T23:59:60.5Z"), end_of_2016);
  EXPECT_EQ(parse_rfc3339("2017-01-01T00:59:60+01:00"), end_of_2016);
  EXPECT_EQ(parse_rfc3339("1990-12-31T15:59:60-08:00"), sys_days{year{1991} / January / 1} - 1us);
  EXPECT_LT(parse_rfc3339("2016-12-31T23:59:59.5Z"), parse_rfc3339("2016-12-31T23:59:60Z"));
  EXPECT_LT(parse_rfc3339("2016-12-31T23:59:60Z"), parse_rfc3339("2017-01-01T00:00:00Z"));
}

TEST(ParseRfc3339, reads_every_year_a_date_time_can_name) {
  EXPECT_EQ(parse_rfc3339("0000-01-01T00:00:00Z"), sys_days{year{0} / January / 1});
  EXPECT_EQ(parse_rfc3339("1600-02-29T12:00:00+12:00"), sys_days{year{1600} / February / 29});
  EXPECT_EQ(parse_rfc3339("9999-12-31T23:59:59.999999Z"),
            sys_days{year{9999} / December / 31} + 23h + 59min + 59s + 999999us);
}

TEST(ParseRfc3339, refuses_what_is_not_a_date_time) {
  for (const auto text : {"", "yesterday", "2025-03-01", "2025-03-01T12:30Z", "2025-03-01 12:30:00Z",
                          "2025-3-01T12:30:00Z", "2025-03-01T12:30:00", "2025-03-01T12:30:00+0200",
                          "2025-03-01T12:30:00.Z", "2025-02-30T00:00:00Z", "2023-02-29T00:00:00Z",
                          "2025-13-01T00:00:00Z", "2025-03-01T24:00:00Z", "2025-03-01T12:60:00Z",
                          "2025-03-01T12:30:00+24:00", "2025-03-01T12:30:00+02:60", "2025-03-01T12:30:00Zjunk",
                          "2016-12-31T23:59:61Z", "2016-12-31T23:59:60+01:00", "2025-03-01T12:30:60Z"}) {
    EXPECT_FALSE(parse_rfc3339(text)) << text;
  }
}

}  // namespace
}  // namespace velmora::update
