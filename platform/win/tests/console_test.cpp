#include "velmora/win/console.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>

namespace velmora::win {
namespace {

TEST(ConsoleTest, arguments_after_the_program_name_are_unicode_text_or_none) {
  std::array<const char*, 6> argv{"swapwright.exe", "1234", "C:\\Apps\\VelmoraMount.exe", "caf\xC3\xA9", "\xFF\xFE",
                                  "\xED\xA0\x80"};
  auto arguments = program_arguments(static_cast<int>(argv.size()), argv.data());
  ASSERT_EQ(arguments.size(), 5U);
  EXPECT_EQ(arguments[0], "1234");
  EXPECT_EQ(arguments[1], "C:\\Apps\\VelmoraMount.exe");
  EXPECT_EQ(arguments[2], "caf\xC3\xA9");
  EXPECT_EQ(arguments[3], std::nullopt);
  EXPECT_EQ(arguments[4], std::nullopt) << "an encoded surrogate is no Unicode text";
  EXPECT_TRUE(program_arguments(1, argv.data()).empty());
}

TEST(ConsoleTest, an_output_line_reaches_the_reader_at_once) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  int saved_output = ::dup(STDOUT_FILENO);
  ::dup2(pipe_ends[1], STDOUT_FILENO);
  write_output_line("ready");
  ::dup2(saved_output, STDOUT_FILENO);
  ::close(saved_output);
  ::close(pipe_ends[1]);
  std::array<char, 16> received{};
  ssize_t count = ::read(pipe_ends[0], received.data(), received.size());
  ::close(pipe_ends[0]);
  EXPECT_EQ(std::string_view(received.data(), count > 0 ? static_cast<std::size_t>(count) : 0), "ready\n");
}

TEST(ConsoleTest, writing_after_the_reader_has_gone_does_not_end_the_process) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  ::close(pipe_ends[0]);
  pid_t writer = ::fork();
  if (writer == 0) {
    ::dup2(pipe_ends[1], STDOUT_FILENO);
    write_output_line("ready");
    write_output_line("failed");
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace velmora::win
