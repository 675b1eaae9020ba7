#include "velmora/win/environment.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "velmora/win/paths.hpp"

namespace velmora::win {
namespace {

using testing::ScopedVariable;

// On Windows the known folder and the variable are the system's own: the rows below them.
#ifndef _WIN32
TEST(KnownFolder, local_app_data_is_the_data_home_in_windows_form) {
  auto environment = Environment::process().with_variable("XDG_DATA_HOME", "/home/me/data");
  EXPECT_EQ(local_app_data_folder(environment), R"(C:\home\me\data)");

  auto from_home = Environment::process().with_variable("XDG_DATA_HOME", "relative").with_variable("HOME", "/home/me");
  EXPECT_EQ(local_app_data_folder(from_home), R"(C:\home\me\.local\share)");

  auto nowhere = Environment::process().with_variable("XDG_DATA_HOME", std::nullopt).with_variable("HOME", std::nullopt);
  EXPECT_TRUE(local_app_data_folder(nowhere).error().not_found());
}

TEST(LocalAppDataVariable, is_derived_from_the_data_home_when_the_process_lacks_it) {
  ScopedVariable unset("LOCALAPPDATA", std::nullopt);
  auto environment = Environment::process().with_variable("XDG_DATA_HOME", "/home/me/data");
  EXPECT_EQ(local_app_data_variable(environment), R"(C:\home\me\data)");
}

TEST(LocalAppDataVariable, a_defined_value_is_used_and_a_host_path_turned_into_windows_form) {
  ScopedVariable windows_form("LOCALAPPDATA", R"(D:\Users\me\AppData\Local)");
  EXPECT_EQ(local_app_data_variable(Environment::process()), R"(D:\Users\me\AppData\Local)");
  ScopedVariable host_form("LOCALAPPDATA", "/srv/appdata");
  EXPECT_EQ(local_app_data_variable(Environment::process()), R"(C:\srv\appdata)");
}
#endif

TEST(LocalAppDataVariable, a_value_that_is_not_an_absolute_path_counts_as_unset) {
  struct Case {
    std::string value;
    std::optional<std::string> read;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"AppData", std::nullopt},
      {R"(Users\me\AppData\Local)", std::nullopt},
      {R"(\Users\me\AppData\Local)", std::nullopt},
      {"D:AppData", std::nullopt},
      // Joined with a name, these would name a server on the network.
      {R"(\\)", std::nullopt},
      {R"(\\server)", std::nullopt},
      {R"(D:\Users\me\AppData\Local)", R"(D:\Users\me\AppData\Local)"},
      {R"(\\server\share\me)", R"(\\server\share\me)"},
  };
  for (const auto& tested : cases) {
    SCOPED_TRACE(tested.value);
    EXPECT_EQ(local_app_data_variable(Environment::process().with_variable("LOCALAPPDATA", tested.value)), tested.read);
  }
}

TEST(LocalAppDataVariable, the_seam_can_make_it_absent) {
  ScopedVariable defined("LOCALAPPDATA", R"(D:\Users\me\AppData\Local)");
  auto environment = Environment::process().with_variable("LOCALAPPDATA", std::nullopt);
  EXPECT_EQ(local_app_data_variable(environment), std::nullopt);
  EXPECT_EQ(local_app_data_variable(Environment::process()), R"(D:\Users\me\AppData\Local)")
      << "the seam changes only its copy";
}

TEST(ExecutablePath, is_the_running_program_in_windows_form_unless_overridden) {
  auto own = Environment::process().executable_path();
  ASSERT_TRUE(own);
  EXPECT_TRUE(is_absolute_path(*own)) << *own;
#ifdef _WIN32
  EXPECT_EQ(last_name(*own), "velmora_win_tests.exe");
#else
  EXPECT_TRUE(own->starts_with(R"(C:\)"));
  EXPECT_EQ(last_name(*own), "velmora_win_tests");
#endif

  auto moved = Environment::process().with_executable_path(R"(C:\Apps\VelmoraMount.exe)");
  EXPECT_EQ(moved.executable_path(), R"(C:\Apps\VelmoraMount.exe)");
  EXPECT_FALSE(Environment::process().with_executable_path(std::nullopt).executable_path());
}

#ifdef _WIN32
TEST(LocalAppDataVariable, is_read_as_the_process_defines_it) {
  ScopedVariable defined("LOCALAPPDATA", "C:\\Users\\Zo\xC3\xAB\\AppData\\Local");
  EXPECT_EQ(local_app_data_variable(Environment::process()), "C:\\Users\\Zo\xC3\xAB\\AppData\\Local");
  ScopedVariable unset("LOCALAPPDATA", std::nullopt);
  EXPECT_EQ(local_app_data_variable(Environment::process()), std::nullopt) << "nothing stands in for it";
}

TEST(KnownFolder, local_app_data_is_the_users_absolute_folder) {
  auto folder = local_app_data_folder(Environment::process());
  ASSERT_TRUE(folder);
  EXPECT_TRUE(is_absolute_path(*folder)) << *folder;
}
#endif

}  // namespace
}  // namespace velmora::win
