#include "velmora/win/console.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace velmora::win {
namespace {

#ifdef _WIN32
// What write runs writes to standard output, through a pipe put in its place; when the reader
// has gone first, none.
std::optional<std::string> captured_output(const std::function<void()>& write, bool reader_gone = false) {
  HANDLE reader = nullptr;
  HANDLE writer = nullptr;
  EXPECT_TRUE(::CreatePipe(&reader, &writer, nullptr, 0));
  if (reader_gone) ::CloseHandle(std::exchange(reader, nullptr));
  HANDLE saved_output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ::SetStdHandle(STD_OUTPUT_HANDLE, writer);
  write();
  ::SetStdHandle(STD_OUTPUT_HANDLE, saved_output);
  ::CloseHandle(writer);
  if (reader == nullptr) return std::nullopt;
  std::string output;
  std::array<char, 64> received{};
  DWORD count = 0;
  while (::ReadFile(reader, received.data(), received.size(), &count, nullptr) && count > 0) {
    output.append(received.data(), count);
  }
  ::CloseHandle(reader);
  return output;
}
#else
std::optional<std::string> captured_output(const std::function<void()>& write) {
  int pipe_ends[2];
  EXPECT_EQ(::pipe(pipe_ends), 0);
  int saved_output = ::dup(STDOUT_FILENO);
  ::dup2(pipe_ends[1], STDOUT_FILENO);
  write();
  ::dup2(saved_output, STDOUT_FILENO);
  ::close(saved_output);
  ::close(pipe_ends[1]);
  std::array<char, 16> received{};
  ssize_t count = ::read(pipe_ends[0], received.data(), received.size());
  ::close(pipe_ends[0]);
  return std::string(received.data(), count > 0 ? static_cast<std::size_t>(count) : 0);
}
#endif

// On Windows the arguments come from the process's own command line; the helper's tests start
// the built program with command lines of every kind.
#ifndef _WIN32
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
#endif

// A line feed alone: the desktop application reads the line as it comes.
TEST(ConsoleTest, an_output_line_reaches_the_reader_at_once_and_ends_with_a_line_feed_alone) {
  EXPECT_EQ(captured_output([] { write_output_line("ready"); }), "ready\n");
}

#ifdef _WIN32
TEST(ConsoleTest, writing_after_the_reader_has_gone_is_ignored) {
  EXPECT_EQ(captured_output(
                [] {
                  write_output_line("ready");
                  write_output_line("failed");
                },
                true),
            std::nullopt);
}
#else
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
#endif

}  // namespace
}  // namespace velmora::win
