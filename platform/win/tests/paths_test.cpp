#include "velmora/win/paths.hpp"

#include <set>

#include <gtest/gtest.h>

namespace velmora::win {
namespace {

struct JoinCase {
  std::string base;
  std::string name;
  std::string joined;
};

TEST(JoinPath, puts_one_separator_between_and_lets_rooted_names_replace) {
  const JoinCase cases[] = {
      {R"(C:\Users\me)", "settings.json", R"(C:\Users\me\settings.json)"},
      {R"(C:\Users\me\)", "cache", R"(C:\Users\me\cache)"},
      {"C:/data", "x", "C:/data\\x"},
      {"C:", "x", "C:x"},
      {"", "x", "x"},
      {R"(C:\a)", R"(D:\b)", R"(D:\b)"},
      {R"(C:\a)", R"(\b)", R"(C:\b)"},
      {R"(C:\a)", R"(\\server\share)", R"(\\server\share)"},
      {R"(C:\a)", R"(Ferrowind Mount\Sessions)", R"(C:\a\Ferrowind Mount\Sessions)"},
      // A server without its share takes the name as the share, as Windows reads the result.
      {R"(\\x)", "name.txt", R"(\\x\name.txt)"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(join_path(test.base, test.name), test.joined) << test.base << " + " << test.name;
  }
}

struct ParentCase {
  std::string path;
  std::optional<std::string> parent;
  std::optional<std::string> name;
};

TEST(PathParts, parent_and_last_name_follow_the_components) {
  const ParentCase cases[] = {
      {R"(C:\a\b.txt)", R"(C:\a)", "b.txt"},
      {R"(C:\a)", R"(C:\)", "a"},
      {R"(C:\a\b\)", R"(C:\a)", "b"},
      {"C:/a//b", R"(C:\a)", "b"},
      {R"(C:\)", std::nullopt, std::nullopt},
      {"C:", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {R"(C:\a\..)", R"(C:\a)", std::nullopt},
      {R"(\\server\share\x)", R"(\\server\share\)", "x"},
      {R"(\\server\share)", std::nullopt, std::nullopt},
      {"VelmoraMount.exe", "", "VelmoraMount.exe"},
      // A relative path whose first name looks like a drive stays relative.
      {R"(.\M:\x)", R"(.\M:)", "x"},
      {R"(./m:/x/y)", R"(.\m:\x)", "y"},
      {R"(a\M:\x)", R"(a\M:)", "x"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(parent_path(test.path), test.parent) << test.path;
    EXPECT_EQ(last_name(test.path), test.name) << test.path;
  }
}

TEST(PathParts, absolute_paths_have_a_drive_and_a_root_or_a_network_or_device_prefix) {
  for (const char* path : {R"(C:\x)", "d:/x", R"(C:\)", R"(\\server\share\x)", R"(\\server\share)", R"(\\?\C:\x)"}) {
    EXPECT_TRUE(is_absolute_path(path)) << path;
  }
  // A network or device prefix that names no share or device is the root of nothing.
  for (const char* path : {"cache", R"(\x)", "D:cache", "C:", "", R"(.\x)", R"(\\)", R"(\\server)", R"(\\server\)",
                           R"(\\\\x\y)", R"(\\?\UNC\server)", R"(\\?\)", R"(\\.\\x)"}) {
    EXPECT_FALSE(is_absolute_path(path)) << path;
  }
}

TEST(PathParts, drive_letter_is_upper_case_and_needs_a_colon) {
  EXPECT_EQ(drive_letter(R"(m:\x)"), 'M');
  EXPECT_EQ(drive_letter("D:cache"), 'D');
  EXPECT_EQ(drive_letter("1:"), std::nullopt);
  EXPECT_EQ(drive_letter(R"(\\?\C:\x)"), std::nullopt);
  EXPECT_EQ(drive_letter("M"), std::nullopt);
}

TEST(ComparePaths, compares_components_without_case) {
  EXPECT_TRUE(paths_equal(R"(C:\Users\Me\Cache)", "c:/users/me/cache/"));
  EXPECT_TRUE(paths_equal(R"(C:\a\.\b)", R"(C:\a\b)"));
  EXPECT_TRUE(paths_equal(R"(\\?\C:\a)", R"(C:\a)"));
  EXPECT_TRUE(paths_equal("C:\\Ärger", "c:\\ärger"));
  EXPECT_FALSE(paths_equal(R"(C:\a)", "C:a"));
  EXPECT_FALSE(paths_equal(R"(C:\a\b)", R"(C:\a)"));
  EXPECT_FALSE(paths_equal(R"(C:\ab)", R"(C:\a\b)"));
  EXPECT_FALSE(paths_equal(R"(C:\a)", R"(D:\a)"));
}

TEST(ComparePaths, starts_with_matches_whole_components_only) {
  EXPECT_TRUE(path_starts_with(R"(C:\Root\abc\cache)", R"(c:\root)"));
  EXPECT_TRUE(path_starts_with(R"(C:\Root)", R"(C:\Root\)"));
  EXPECT_FALSE(path_starts_with(R"(C:\Rooted\abc)", R"(C:\Root)"));
  EXPECT_FALSE(path_starts_with(R"(C:\Root)", R"(C:\Root\abc)"));
  EXPECT_FALSE(path_starts_with(R"(D:\Root\abc)", R"(C:\Root)"));
}

TEST(ComparePaths, a_set_of_roots_keeps_one_entry_per_path_in_component_order) {
  std::set<std::string, PathLess> roots{R"(C:\b)", R"(C:\a\z)", R"(c:\A\Z\)", R"(C:\a)", "C:/a-b"};
  std::vector<std::string> ordered(roots.begin(), roots.end());
  EXPECT_EQ(ordered, (std::vector<std::string>{R"(C:\a)", R"(C:\a\z)", "C:/a-b", R"(C:\b)"}));
}

}  // namespace
}  // namespace velmora::win
