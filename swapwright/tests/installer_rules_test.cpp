#include "installer_rules.hpp"

#include <gtest/gtest.h>

namespace velmora::swapwright {
namespace {

TEST(InstallerRulesTest, a_process_id_is_decimal_digits_after_an_optional_plus_within_32_bits) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"1234", 1234U},
      {"+1234", 1234U},
      {"0", 0U},
      {"007", 7U},
      {"4294967295", 4294967295U},
      {"4294967296", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"\xEF\xBC\x91", std::nullopt},  // a full-width digit one
      {std::string_view("12\0", 3), std::nullopt},
  };
  for (const Case& item : cases) EXPECT_EQ(parse_process_id(item.text), item.expected) << item.text;
}

TEST(InstallerRulesTest, the_desktop_path_is_absolute_and_ends_in_the_exact_executable_name) {
  struct Case {
    std::string_view path;
    bool accepted;
  };
  const Case cases[] = {
      {R"(C:\Program Files\Ferrowind Mount\VelmoraMount.exe)", true},
      {R"(C:/Apps/VelmoraMount.exe)", true},
      {R"(\\server\share\VelmoraMount.exe)", true},
      {R"(\\?\C:\Apps\VelmoraMount.exe)", true},
      {R"(C:\Apps\velmoramount.exe)", false},
      {R"(C:\Apps\VelmoraMount.EXE)", false},
      {R"(C:\Apps\VelmoraMount.exe.bak)", false},
      {R"(C:\Apps\VelmoraMount.exe\..)", false},
      {R"(Apps\VelmoraMount.exe)", false},
      {R"(VelmoraMount.exe)", false},
      {R"(\Apps\VelmoraMount.exe)", false},
      {R"(C:VelmoraMount.exe)", false},
      {"", false},
  };
  for (const Case& item : cases) EXPECT_EQ(is_desktop_executable_path(item.path), item.accepted) << item.path;
}

TEST(InstallerRulesTest, installer_parameters_name_the_process_and_the_folder_last_and_unquoted) {
  EXPECT_EQ(build_installer_parameters(1234, R"(C:\Program Files\Ferrowind Mount)"),
            R"(/S /UPDATEPID=1234 /D=C:\Program Files\Ferrowind Mount)");
  EXPECT_EQ(build_installer_parameters(4294967295U, R"(C:\)"), R"(/S /UPDATEPID=4294967295 /D=C:\)");
  EXPECT_EQ(build_installer_parameters(7, "C:\\Caf\xC3\xA9"), "/S /UPDATEPID=7 /D=C:\\Caf\xC3\xA9");
}

TEST(InstallerRulesTest, installer_parameters_refuse_what_would_change_their_meaning) {
  struct Case {
    std::uint32_t process_id;
    std::string_view folder;
    ParameterRefusal refusal;
  };
  const Case cases[] = {
      {0, R"(C:\Apps)", ParameterRefusal::process_id_zero},
      {1, R"(C:\Apps" /S /D=C:\Evil)", ParameterRefusal::folder_character},
      {1, "C:\\Apps\n/D=C:\\Evil", ParameterRefusal::folder_character},
      {1, "C:\\Apps\r", ParameterRefusal::folder_character},
      {1, std::string_view("C:\\Apps\0x", 9), ParameterRefusal::folder_character},
      {1, "C:\\Apps\xFF", ParameterRefusal::folder_not_unicode},
      {0, "C:\\Apps\xFF", ParameterRefusal::folder_not_unicode},
      {0, "C:\\Apps\"", ParameterRefusal::process_id_zero},
  };
  for (const Case& item : cases) {
    EXPECT_EQ(build_installer_parameters(item.process_id, item.folder), std::unexpected(item.refusal)) << item.folder;
  }
}

TEST(InstallerRulesTest, the_outcome_and_the_restart_follow_the_installer_exit_code) {
  struct Case {
    std::uint32_t exit_code;
    std::string_view text;
    std::vector<std::string> restart;
  };
  const Case cases[] = {
      {0, "Update installed successfully.", {"--background"}},
      {3010,
       "Update installed. Windows needs a restart before mounting a drive.",
       {"--background", "--update-reboot-required"}},
      {1,
       "Update installation failed (Windows installer code 1). Run setup again; saved settings and recovery files "
       "have been kept.",
       {"--background"}},
      {1603,
       "Update installation failed (Windows installer code 1603). Run setup again; saved settings and recovery "
       "files have been kept.",
       {"--background"}},
      {3221225477U,
       "Update installation failed (Windows installer code 3221225477). Run setup again; saved settings and "
       "recovery files have been kept.",
       {"--background"}},
  };
  for (const Case& item : cases) {
    EXPECT_EQ(outcome_text(item.exit_code), item.text) << item.exit_code;
    EXPECT_EQ(restart_arguments(item.exit_code), item.restart) << item.exit_code;
  }
}

}  // namespace
}  // namespace velmora::swapwright
