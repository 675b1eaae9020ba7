#include "command_line.hpp"

#include <gtest/gtest.h>

namespace velmora::win {
namespace {

struct SplitCase {
  std::string text;
  std::vector<std::string> arguments;
};

TEST(CommandLine, arguments_split_by_the_windows_rules) {
  const SplitCase cases[] = {
      {"/S /UPDATEPID=42 /D=C:\\Apps", {"/S", "/UPDATEPID=42", "/D=C:\\Apps"}},
      {"/D=C:\\Program Files\\Velmora", {"/D=C:\\Program", "Files\\Velmora"}},
      {"  a\t\tb  ", {"a", "b"}},
      {R"("a b" c)", {"a b", "c"}},
      {R"(a"b c"d)", {"ab cd"}},
      {R"("")", {""}},
      {R"(a\\b)", {R"(a\\b)"}},
      {R"(a\"b)", {R"(a"b)"}},
      {R"(a\\"b c")", {R"(a\b c)"}},
      {R"(a\\\"b)", {R"(a\"b)"}},
      {R"("a""b")", {R"(a"b)"}},
      {"", {}},
  };
  for (const auto& test : cases) EXPECT_EQ(split_arguments(test.text), test.arguments) << test.text;
}

TEST(CommandLine, the_program_name_ends_at_its_closing_quote_or_first_blank) {
  auto quoted = split_program(R"("C:\Program Files\VelmoraMount.exe" --background)");
  EXPECT_EQ(quoted.program, R"(C:\Program Files\VelmoraMount.exe)");
  EXPECT_EQ(quoted.rest, " --background");
  auto bare = split_program(R"(C:\Apps\VelmoraMount.exe --background)");
  EXPECT_EQ(bare.program, R"(C:\Apps\VelmoraMount.exe)");
  EXPECT_EQ(bare.rest, " --background");
  EXPECT_EQ(split_program(R"("C:\unterminated)").program, R"(C:\unterminated)");
}

TEST(CommandLine, quoted_arguments_come_apart_unchanged) {
  const std::vector<std::string> arguments = {
      "--background", "", "a b", "tab\there", R"(C:\Program Files\)", R"(say "hi")", R"(\\server\share\)",
      R"(a\"b)", R"(trailing\\)", "\"", R"(\)", "caf\xC3\xA9 \xE2\x82\xAC"};
  for (const auto& argument : arguments) {
    EXPECT_EQ(split_arguments(quote_argument(argument)), std::vector<std::string>{argument}) << argument;
  }
  EXPECT_EQ(quote_argument("--update-reboot-required"), "--update-reboot-required") << "plain text stays bare";

  std::string line = join_command_line(R"(C:\Program Files\VelmoraMount.exe)", arguments);
  ProgramAndRest parts = split_program(line);
  EXPECT_EQ(parts.program, R"(C:\Program Files\VelmoraMount.exe)");
  EXPECT_EQ(split_arguments(parts.rest), arguments);
}

}  // namespace
}  // namespace velmora::win
