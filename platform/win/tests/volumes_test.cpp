#include "velmora/win/volumes.hpp"

#include <fstream>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>

#include "file_system_names.hpp"
#include "velmora/win/drive_table.hpp"
#endif

#include "test_support.hpp"

namespace velmora::win {
namespace {

using testing::ScopedVariable;
using testing::TemporaryFolder;

// C: is a fixed drive on both sides (the host's root here); Q: is not there.
TEST(Volumes, the_system_drive_is_fixed_and_a_root_is_a_letter_a_colon_and_a_backslash) {
#ifndef _WIN32
  TemporaryFolder empty_table;
  ScopedVariable table("VELMORA_DRIVES_DIR", empty_table.host().string());
#endif
  struct Case {
    std::string root;
    DriveType type;
  };
  const Case cases[] = {
      {R"(C:\)", DriveType::fixed},      {R"(c:\)", DriveType::fixed},       {"C:/", DriveType::fixed},
      {R"(Q:\)", DriveType::no_root_dir}, {"C:", DriveType::no_root_dir},     {R"(C:\x)", DriveType::no_root_dir},
      {R"(1:\)", DriveType::no_root_dir}, {"", DriveType::no_root_dir},
  };
  for (const auto& test : cases) EXPECT_EQ(drive_type(test.root), test.type) << test.root;

  auto file_system = volume_file_system_name(R"(C:\)");
  ASSERT_TRUE(file_system);
  EXPECT_FALSE(file_system->empty());
  auto free_bytes = free_bytes_available(R"(C:\)");
  ASSERT_TRUE(free_bytes);
  EXPECT_GT(*free_bytes, 0U);

  EXPECT_FALSE(volume_file_system_name(R"(Q:\)"));
  EXPECT_TRUE(free_bytes_available(R"(Q:\)").error().not_found());
  EXPECT_EQ(volume_file_system_name("C:").error().code, error_code::invalid_name);
}

// Other letters come from the drive table, a stand-in of Linux.
#ifndef _WIN32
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

TEST(HostRoot, the_last_mount_over_the_root_names_it_and_without_one_the_file_system_names_itself) {
  TemporaryFolder folder;
  std::ofstream(folder.host() / "mounts") << "/dev/a / ext4 rw 0 0\n/dev/b / fancyfs rw 0 0\n/dev/c /home xfs rw 0 0\n";
  EXPECT_EQ(host_root_file_system(folder.host() / "mounts"), "fancyfs");

  std::ofstream(folder.host() / "chroot-mounts") << "proc /proc proc rw 0 0\n/dev/c /home xfs rw 0 0\n";
  const auto own = own_file_system_type("/");
  ASSERT_TRUE(own);
  EXPECT_FALSE(own->empty());
  EXPECT_EQ(host_root_file_system(folder.host() / "chroot-mounts"), *own);
  EXPECT_EQ(host_root_file_system(folder.host() / "missing"), *own) << "no mount table at all";

  EXPECT_EQ(own_file_system_type("/proc"), "proc");
  EXPECT_EQ(own_file_system_type("/sys"), "sysfs");
}

// Inside a changed root (a system being set up with debootstrap, say) no mount entry names "/",
// and without /proc there there is no mount table at all.
TEST(HostRoot, has_a_file_system_name_inside_a_changed_root) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing the root needs root";
  TemporaryFolder root;
  int answer[2];
  ASSERT_EQ(::pipe(answer), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(answer[0]);
    if (::chroot(root.host().c_str()) != 0 || ::chdir("/") != 0) ::_exit(2);
    auto name = volume_file_system_name(R"(C:\)");
    const std::string reply = name ? "named " + *name : "failed";
    ::_exit(::write(answer[1], reply.data(), reply.size()) == static_cast<ssize_t>(reply.size()) ? 0 : 3);
  }
  ::close(answer[1]);
  std::string reply;
  char buffer[256];
  for (ssize_t count; (count = ::read(answer[0], buffer, sizeof buffer)) > 0;) reply.append(buffer, count);
  ::close(answer[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(reply.starts_with("named ")) << reply;
  EXPECT_GT(reply.size(), std::string("named ").size()) << reply;
}

#endif

}  // namespace
}  // namespace velmora::win
