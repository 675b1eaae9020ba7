#include "velmora/win/random.hpp"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace velmora::win {
namespace {

TEST(Random, bytes_differ_between_calls) {
  EXPECT_EQ(random_bytes(32).size(), 32U);
  EXPECT_NE(random_bytes(32), random_bytes(32));
}

TEST(Uuid, new_uuids_are_lower_case_version_4_and_distinct) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int round = 0; round < 64; ++round) {
    std::string uuid = new_uuid_v4();
    EXPECT_TRUE(std::regex_match(uuid, form)) << uuid;
    EXPECT_TRUE(parse_uuid(uuid));
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 64U);
}

TEST(Uuid, parses_every_usual_form_and_nothing_else) {
  const Uuid expected{0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f, 0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8};
  for (const char* text : {"67e5504410b1426f9247bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0c8",
                           "67E55044-10B1-426F-9247-BB680E5FE0C8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                           "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    EXPECT_EQ(parse_uuid(text), expected) << text;
  }
  for (const char* text : {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e5504410b1426f9247bb680e5fe0c8a",
                           "67e55044_10b1_426f_9247_bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8",
                           "67e55044-10b1-426f-9247-bb680e5fe0cg", "67e5504-410b1-426f-9247-bb680e5fe0c8",
                           "result.txt"}) {
    EXPECT_FALSE(parse_uuid(text)) << text;
  }
}

}  // namespace
}  // namespace velmora::win
