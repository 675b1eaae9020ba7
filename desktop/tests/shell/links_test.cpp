#include "velmora/desktop/shell/links.hpp"

#include <gtest/gtest.h>

namespace velmora::desktop {
namespace {

struct LinkCase {
  std::string_view argument;
  bool passes;
};

class LinkTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkTest, lower_cases_only_ascii_letters_of_the_prefix) {
  EXPECT_EQ(passes_link_test(GetParam().argument), GetParam().passes) << GetParam().argument;
}

INSTANTIATE_TEST_SUITE_P(Arguments, LinkTest,
                         ::testing::Values(LinkCase{"ferrowind-mount:open?s=1", true},
                                           LinkCase{"FERROWIND-MOUNT:open", true},
                                           LinkCase{"Ferrowind-Mount:", true},
                                           LinkCase{"ferrowind-mount", false},
                                           LinkCase{"ferrowind-mount/x", false},
                                           LinkCase{"ferrow", false},
                                           LinkCase{" ferrowind-mount:x", false},
                                           LinkCase{"https://ferrowind-mount:x", false},
                                           LinkCase{"\xef\xbd\x86" "errowind-mount:x", false}));

struct CommandLineCase {
  std::string_view name;
  Arguments arguments;
  bool hidden;
  bool update_reboot;
};

class CommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineTest, flags_match_whole_elements_exactly) {
  EXPECT_EQ(keeps_window_hidden(GetParam().arguments), GetParam().hidden);
  EXPECT_EQ(has_update_reboot_flag(GetParam().arguments), GetParam().update_reboot);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLineTest,
    ::testing::Values(
        CommandLineCase{"program_only", {"C:\\VelmoraMount.exe"}, false, false},
        CommandLineCase{"background", {"C:\\VelmoraMount.exe", "--background"}, true, false},
        CommandLineCase{"background_as_program_path", {"--background"}, true, false},
        CommandLineCase{"background_in_capitals", {"x", "--BACKGROUND"}, false, false},
        CommandLineCase{"background_with_value", {"x", "--background=1"}, false, false},
        CommandLineCase{"capital_link", {"x", "FERROWIND-MOUNT:session"}, true, false},
        CommandLineCase{"scheme_without_colon", {"x", "ferrowind-mount"}, false, false},
        CommandLineCase{"update_reboot", {"x", "--update-reboot-required"}, false, true},
        CommandLineCase{"update_reboot_and_background", {"x", "--update-reboot-required", "--background"},
                        true, true}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(FirstLink, is_the_first_element_that_passes_the_link_test_exactly_as_written) {
  EXPECT_EQ(first_link({"C:\\VelmoraMount.exe", "--background"}), std::nullopt);
  EXPECT_EQ(first_link({"C:\\VelmoraMount.exe", "--background", "FERROWIND-MOUNT:Open?s=1", "ferrowind-mount:second"}),
            "FERROWIND-MOUNT:Open?s=1");
  EXPECT_EQ(first_link({"ferrowind-mount:as-program-path"}), "ferrowind-mount:as-program-path");
}

TEST(ArgumentsFrom, reads_non_unicode_bytes_without_letting_them_match_a_flag) {
  const char* argv[] = {"/opt/VelmoraMount.exe", "--background\xff", "caf\xc3\xa9"};
  const auto arguments = arguments_from(3, argv);
  ASSERT_EQ(arguments.size(), 3U);
  EXPECT_EQ(arguments[1], "--background\xef\xbf\xbd");
  EXPECT_EQ(arguments[2], "caf\xc3\xa9");
  EXPECT_FALSE(keeps_window_hidden(arguments));
}

}  // namespace
}  // namespace velmora::desktop
