#include "velmora/win/volumes.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "velmora/win/drive_table.hpp"

namespace velmora::win {
namespace {

using testing::ScopedVariable;
using testing::TemporaryFolder;

class VolumesTest : public ::testing::Test {
 protected:
  VolumesTest() : table_("VELMORA_DRIVES_DIR", (folders_.host() / "drives").string()) {}

  void add_drive(char letter, DriveType type, const std::string& file_system) const {
    auto root = folders_.host() / std::string(1, letter);
    std::filesystem::create_directories(root);
    ASSERT_TRUE(save_drive_entry({letter, root, type, file_system}));
  }

  TemporaryFolder folders_;
  ScopedVariable table_;
};

TEST_F(VolumesTest, drive_types_come_from_the_table_and_c_is_fixed) {
  add_drive('D', DriveType::cdrom, "UDF");
  add_drive('E', DriveType::removable, "vfat");
  add_drive('M', DriveType::fixed, "Velmora");
  add_drive('N', DriveType::remote, "cifs");
  ASSERT_TRUE(save_drive_entry({'G', folders_.host() / "gone", DriveType::fixed, "NTFS"}));

  struct Case {
    std::string root;
    DriveType type;
  };
  const Case cases[] = {
      {R"(C:\)", DriveType::fixed},        {R"(c:\)", DriveType::fixed},      {R"(D:\)", DriveType::cdrom},
      {R"(E:\)", DriveType::removable},    {R"(m:\)", DriveType::fixed},      {R"(N:\)", DriveType::remote},
      {R"(G:\)", DriveType::no_root_dir},  {R"(Z:\)", DriveType::no_root_dir}, {"M:", DriveType::no_root_dir},
      {R"(M:\x)", DriveType::no_root_dir}, {R"(1:\)", DriveType::no_root_dir},
  };
  for (const auto& test : cases) EXPECT_EQ(drive_type(test.root), test.type) << test.root;
}

TEST_F(VolumesTest, file_system_names_come_from_the_table_and_the_host_root) {
  add_drive('M', DriveType::fixed, "Velmora");
  EXPECT_EQ(volume_file_system_name(R"(M:\)"), "Velmora");
  auto host_root = volume_file_system_name(R"(C:\)");
  ASSERT_TRUE(host_root);
  EXPECT_FALSE(host_root->empty());
  EXPECT_FALSE(volume_file_system_name(R"(Z:\)"));
}

TEST_F(VolumesTest, free_bytes_are_those_of_the_root_volume) {
  add_drive('M', DriveType::fixed, "Velmora");
  auto free_on_drive = free_bytes_available(R"(M:\)");
  ASSERT_TRUE(free_on_drive);
  EXPECT_GT(*free_on_drive, 0U);
  EXPECT_TRUE(free_bytes_available(R"(C:\)"));
  EXPECT_TRUE(free_bytes_available(R"(Z:\)").error().not_found());
}

}  // namespace
}  // namespace velmora::win
