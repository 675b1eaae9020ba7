#include "velmora/win/drive_table.hpp"

#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace velmora::win {
namespace {

using testing::ScopedVariable;
using testing::TemporaryFolder;

class DriveTableTest : public ::testing::Test {
 protected:
  DriveTableTest() : table_variable_("VELMORA_DRIVES_DIR", (folders_.host() / "drives").string()) {
    std::filesystem::create_directories(mount_root());
  }

  [[nodiscard]] std::filesystem::path mount_root() const { return folders_.host() / "mounts" / "m"; }

  void add_mount_drive() const {
    ASSERT_TRUE(save_drive_entry({'M', mount_root(), DriveType::fixed, "Velmora"}));
  }

  TemporaryFolder folders_;
  ScopedVariable table_variable_;
};

TEST_F(DriveTableTest, c_is_the_host_root_and_dot_components_resolve_as_text) {
  struct Case {
    std::string windows;
    std::string host;
  };
  const Case cases[] = {
      {R"(C:\home\me\x)", "/home/me/x"},
      {"c:/home/me/", "/home/me"},
      {R"(C:\)", "/"},
      {R"(C:\a\..\..\b)", "/b"},
      {R"(C:\a\.\b)", "/a/b"},
      {R"(\\?\C:\x)", "/x"},
      {R"(\x)", "/x"},
      {R"(cache\x)", "cache/x"},
  };
  for (const auto& test : cases) {
    auto host = host_path(test.windows);
    ASSERT_TRUE(host) << test.windows;
    EXPECT_EQ(host->string(), test.host) << test.windows;
  }
}

TEST_F(DriveTableTest, paths_that_name_no_host_file_are_refused_with_their_code) {
  struct Case {
    std::string windows;
    std::uint32_t code;
  };
  const Case cases[] = {
      {R"(Q:\x)", error_code::path_not_found},
      {R"(\\server\share\x)", error_code::bad_network_path},
      {R"(\\?\UNC\server\share)", error_code::bad_network_path},
      {"D:cache", error_code::invalid_name},
      {std::string("C:\\a\0b", 6), error_code::invalid_name},
      {R"(\\.\pipe\x)", error_code::invalid_name},
      {"", error_code::path_not_found},
  };
  for (const auto& test : cases) {
    auto host = host_path(test.windows);
    ASSERT_FALSE(host) << test.windows;
    EXPECT_EQ(host.error().code, test.code) << test.windows;
  }
}

TEST_F(DriveTableTest, a_table_letter_maps_both_ways_by_the_longest_root) {
  add_mount_drive();
  auto host = host_path(R"(m:\Projects\plan.txt)");
  ASSERT_TRUE(host);
  EXPECT_EQ(*host, mount_root() / "Projects" / "plan.txt");
  EXPECT_EQ(windows_path(mount_root() / "Projects"), R"(M:\Projects)");
  EXPECT_EQ(windows_path(mount_root()), R"(M:\)");
  EXPECT_EQ(windows_path(folders_.host() / "mounts" / "mx"), folders_.windows(R"(mounts\mx)"))
      << "a root is matched by whole names";
}

TEST_F(DriveTableTest, a_host_path_through_a_link_to_a_drive_root_maps_to_that_drive_when_resolved) {
  std::filesystem::create_symlink(mount_root(), folders_.host() / "link");
  ASSERT_TRUE(save_drive_entry({'N', folders_.host() / "link", DriveType::fixed, "NTFS"}));
  EXPECT_EQ(windows_path(mount_root() / "a"), R"(N:\a)");
}

TEST_F(DriveTableTest, names_holding_a_backslash_have_no_windows_form) {
  auto windows = windows_path("/tmp/odd\\name");
  ASSERT_FALSE(windows);
  EXPECT_EQ(windows.error().code, error_code::invalid_name);
  EXPECT_FALSE(windows_path("relative/x"));
}

TEST_F(DriveTableTest, entries_round_trip_and_unreadable_ones_are_absent) {
  ASSERT_TRUE(save_drive_entry({'e', "/media/usb", DriveType::removable, "vfat"}));
  auto entry = read_drive_entry('E');
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->letter, 'E');
  EXPECT_EQ(entry->root, "/media/usb");
  EXPECT_EQ(entry->type, DriveType::removable);
  EXPECT_EQ(entry->file_system, "vfat");

  for (const char* text : {"{", R"({"root": "relative", "type": "fixed", "filesystem": "x"})",
                           R"({"root": "/x", "type": "floppy", "filesystem": "x"})", R"({"root": "/x", "type": "fixed"})"}) {
    std::ofstream(folders_.host() / "drives" / "F.json") << text;
    EXPECT_FALSE(read_drive_entry('F')) << text;
  }
  EXPECT_FALSE(save_drive_entry({'C', "/", DriveType::fixed, "ext4"})) << "C: is the host root, never a table entry";

  ASSERT_TRUE(remove_drive_entry('E'));
  EXPECT_FALSE(read_drive_entry('E'));
  EXPECT_TRUE(remove_drive_entry('E')) << "removing a missing entry succeeds";
}

TEST_F(DriveTableTest, an_entry_that_is_no_small_regular_file_or_whose_root_holds_a_nul_is_absent) {
  add_mount_drive();
  const auto table = folders_.host() / "drives";
  ASSERT_EQ(::mkfifo((table / "P.json").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", table / "Z.json");
  std::ofstream(table / "N.json") << R"({"root": ")" << mount_root().string()
                                  << R"(\u0000/elsewhere", "type": "fixed", "filesystem": "NTFS"})";
  std::ofstream(table / "L.json") << R"({"root": "/x", "type": "fixed", "filesystem": "NTFS"})"
                                  << std::string(drive_entry_size_limit, ' ');
  for (char letter : {'P', 'Z', 'N', 'L'}) {
    EXPECT_FALSE(read_drive_entry(letter)) << letter;
    EXPECT_FALSE(host_path(std::string(1, letter) + R"(:\notes.txt)")) << letter;
  }
  EXPECT_EQ(windows_path(mount_root() / "a"), R"(M:\a)") << "the other entries still map";
  EXPECT_FALSE(save_drive_entry({'N', std::string("/tmp/a\0b", 8), DriveType::fixed, "NTFS"}));
}

TEST(DriveTableFolder, defaults_to_the_runtime_folder) {
  ScopedVariable no_table("VELMORA_DRIVES_DIR", std::nullopt);
  ScopedVariable runtime("XDG_RUNTIME_DIR", "/run/user/1000");
  EXPECT_EQ(drive_table_folder(), std::filesystem::path("/run/user/1000/velmora-drives"));
  ScopedVariable no_runtime("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(drive_table_folder(), std::nullopt);
  EXPECT_EQ(host_path(R"(M:\x)").error().code, error_code::path_not_found);
}

}  // namespace
}  // namespace velmora::win
