#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "velmora/runtime/child_process.hpp"
#include "velmora/runtime/runtime.hpp"
#include "task_testing.hpp"
#include "test_child_launch.hpp"

namespace velmora::runtime {
namespace {

using testing::start_test_child;
using testing::test_child_command;
using testing::generous_limit;
using testing::short_limit;

constexpr int killed_exit_code = 128 + SIGKILL;

ExitCheck exited(int code) { return std::optional<int>(code); }
const ExitCheck still_running = std::optional<int>();

Task<std::vector<std::string>> all_lines(LineReader reader) {
  std::vector<std::string> lines;
  for (;;) {
    auto line = co_await reader.read_line();
    if (!line || !*line) co_return lines;
    lines.push_back(std::move(**line));
  }
}

Task<std::vector<std::string>> output_of(ChildCommand command) {
  auto child = Child::start(co_await current_executor(), command);
  EXPECT_TRUE(child.has_value());
  auto lines = co_await all_lines(*child->take_output());
  auto status = co_await child->wait_for_exit(generous_limit);
  EXPECT_EQ(status, exited(0));
  co_return lines;
}

// Whether `process_id` is a child of this process whose status nobody has collected yet.
bool is_uncollected_child(int process_id) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(process_id), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

TEST(Child, passes_arguments_as_given_and_adds_to_the_inherited_environment) {
  Runtime runtime;
  ::setenv("VELMORA_TEST_INHERITED", "kept", 1);
  ::setenv("VELMORA_TEST_REPLACED", "old", 1);
  auto command = test_child_command({"print-arguments", "two words", "$HOME", "--flag"});
  EXPECT_EQ(runtime.block_on(output_of(command)), (std::vector<std::string>{"two words", "$HOME", "--flag"}));

  command = test_child_command(
      {"print-environment", "VELMORA_TEST_INHERITED", "VELMORA_TEST_REPLACED", "VELMORA_TEST_ADDED"});
  command.added_environment = {{"VELMORA_TEST_REPLACED", "new"}, {"VELMORA_TEST_ADDED", "a=b"}};
  EXPECT_EQ(runtime.block_on(output_of(command)),
            (std::vector<std::string>{"VELMORA_TEST_INHERITED=kept", "VELMORA_TEST_REPLACED=new",
                                      "VELMORA_TEST_ADDED=a=b"}));
}

TEST(Child, a_line_written_to_its_input_arrives_and_closing_the_input_ends_it) {
  Runtime runtime;
  runtime.block_on([]() -> Task<void> {
    auto child = co_await start_test_child("echo-input");
    EXPECT_TRUE(child.holds_input());
    child.write_line_and_close_input("stop");
    EXPECT_FALSE(child.holds_input());
    child.write_line_and_close_input("never sent");  // the input is gone: nothing happens
    auto lines = co_await all_lines(*child.take_output());
    EXPECT_EQ(lines, std::vector<std::string>(1, "got stop"));
    auto code = co_await child.wait_for_exit();
    EXPECT_EQ(code, 7);
    EXPECT_EQ(child.check_exit(), exited(7));
  }());
}

TEST(Child, closing_the_input_without_a_line_ends_its_input) {
  Runtime runtime;
  runtime.block_on([]() -> Task<void> {
    auto child = co_await start_test_child("echo-input");
    child.close_input();
    auto lines = co_await all_lines(*child.take_output());
    EXPECT_TRUE(lines.empty());
    auto status = co_await child.wait_for_exit(generous_limit);
    EXPECT_EQ(status, exited(7));
  }());
}

TEST(Child, a_null_device_input_reads_as_ended) {
  Runtime runtime;
  auto command = test_child_command({"echo-input"});
  command.input = ChildInput::null_device;
  runtime.block_on([](ChildCommand started) -> Task<void> {
    auto child = Child::start(co_await current_executor(), started);
    EXPECT_FALSE(child->holds_input());
    auto status = co_await child->wait_for_exit(generous_limit);
    EXPECT_EQ(status, exited(7));
  }(command));
}

TEST(Child, a_child_that_ignores_its_input_outlasts_the_wait_and_ends_when_terminated) {
  Runtime runtime;
  runtime.block_on([]() -> Task<void> {
    auto child = co_await start_test_child("hold");
    auto output = *child.take_output();
    auto first = co_await output.read_line();
    EXPECT_EQ(first, LineRead(std::string("holding")));
    child.write_line_and_close_input("stop");

    auto limited = co_await child.wait_for_exit(short_limit);
    EXPECT_EQ(limited, still_running);
    EXPECT_EQ(child.check_exit(), still_running);

    EXPECT_TRUE(child.terminate().has_value());
    auto status = co_await child.wait_for_exit(generous_limit);
    EXPECT_EQ(status, exited(killed_exit_code));
    EXPECT_TRUE(child.terminate().has_value());  // already ended counts as terminated
  }());
}

TEST(Child, terminating_a_child_that_ended_uncollected_succeeds) {
  Runtime runtime;
  runtime.block_on([]() -> Task<void> {
    auto child = co_await start_test_child("exit", "3");
    auto lines = co_await all_lines(*child.take_output());  // the output ends when it exits
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(child.terminate().has_value());
    auto code = co_await child.wait_for_exit();
    EXPECT_EQ(code, 3);
  }());
}

// A descriptor of ours that was not opened to close on exec, such as a library's, stays ours.
TEST(Child, inherits_only_its_three_standard_streams) {
  Runtime runtime;
  const int ours = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(ours, 0);
  auto lines = runtime.block_on(output_of(test_child_command({"print-descriptors"})));
  ::close(ours);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"0", "1", "2"}));
}

TEST(Child, starting_a_missing_program_fails) {
  Runtime runtime;
  ChildCommand command{.program = "/nonexistent/VelmoraMount.Windows.exe"};
  auto child = Child::start(runtime.executor(), command);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error(), std::errc::no_such_file_or_directory);
}

TEST(Child, dropping_a_running_child_leaves_it_running_and_it_is_collected_when_it_ends) {
  Runtime runtime;
  const int process_id = runtime.block_on([]() -> Task<int> {
    auto child = co_await start_test_child("hold");
    auto output = *child.take_output();
    auto first = co_await output.read_line();
    EXPECT_EQ(first, LineRead(std::string("holding")));
    co_return child.process_id();
  }());

  EXPECT_EQ(::kill(process_id, 0), 0) << "the dropped child was stopped";
  const int watch = static_cast<int>(::syscall(SYS_pidfd_open, process_id, 0));
  ASSERT_GE(watch, 0);
  ASSERT_EQ(::kill(process_id, SIGKILL), 0);
  pollfd ended{.fd = watch, .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&ended, 1, 10'000), 1);
  ::close(watch);
  // The runtime collects the status on one of its threads; nothing here can await that, so look
  // a bounded number of times.
  for (int look = 0; look < 1000 && is_uncollected_child(process_id); ++look) ::usleep(10'000);
  EXPECT_FALSE(is_uncollected_child(process_id)) << "the ended child was left as a zombie";
}

TEST(Child, dropping_a_child_that_has_ended_collects_it_at_once) {
  Runtime runtime;
  const int process_id = runtime.block_on([]() -> Task<int> {
    auto child = co_await start_test_child("exit", "0");
    auto lines = co_await all_lines(*child.take_output());
    EXPECT_TRUE(lines.empty());
    const int watch = static_cast<int>(::syscall(SYS_pidfd_open, child.process_id(), 0));
    pollfd ended{.fd = watch, .events = POLLIN, .revents = 0};
    EXPECT_EQ(::poll(&ended, 1, 10'000), 1);
    ::close(watch);
    co_return child.process_id();
  }());
  EXPECT_FALSE(is_uncollected_child(process_id));
}

}  // namespace
}  // namespace velmora::runtime
