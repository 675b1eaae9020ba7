#include "velmora/win/processes.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "test_support.hpp"

namespace velmora::win {
namespace {

using testing::LineFifo;
using testing::TemporaryFolder;

constexpr std::chrono::milliseconds short_wait{50};

class ProcessesTest : public ::testing::Test {
 protected:
  // A program that writes its arguments, each followed by "|", as one line into the FIFO.
  std::string argument_reporter(const LineFifo& fifo, const std::string& then = {}) const {
    testing::write_script(folder_.host() / "report.exe",
                          "{ printf '%s|' \"$@\"; echo; } > '" + fifo.path().string() + "'\n" + then);
    return folder_.windows("report.exe");
  }

  TemporaryFolder folder_;
};

TEST_F(ProcessesTest, runas_splits_the_parameters_and_yields_the_exit_code) {
  LineFifo arguments(folder_.host() / "arguments");
  std::string program = argument_reporter(arguments, "exit 7");
  auto installer = start_runas(program, R"(/S /UPDATEPID=42 /D=C:\Program Files\Velmora)");
  ASSERT_TRUE(installer);
  EXPECT_EQ(arguments.read_line(), R"(/S|/UPDATEPID=42|/D=C:\Program|Files\Velmora|)");
  EXPECT_EQ(installer->wait(), 7U);
  EXPECT_FALSE(installer->wait()) << "a process is waited for once";
}

TEST_F(ProcessesTest, a_process_ended_by_a_signal_reports_a_failure_code) {
  testing::write_script(folder_.host() / "crash.exe", "kill -KILL $$");
  auto installer = start_runas(folder_.windows("crash.exe"), "");
  ASSERT_TRUE(installer);
  EXPECT_EQ(installer->wait(), 128U + SIGKILL);
}

TEST_F(ProcessesTest, starting_a_missing_or_unrunnable_program_fails) {
  auto missing = start_runas(folder_.windows("package.exe"), "/S");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());

  testing::write_script(folder_.host() / "plain.exe", "exit 0");
  std::filesystem::permissions(folder_.host() / "plain.exe", std::filesystem::perms::owner_read);
  EXPECT_EQ(start_runas(folder_.windows("plain.exe"), "").error().code, error_code::access_denied);
  EXPECT_TRUE(start_detached(folder_.windows("VelmoraMount.exe"), {"--background"}).error().not_found());
}

TEST_F(ProcessesTest, a_detached_program_runs_on_with_its_arguments_after_the_call_returns) {
  LineFifo arguments(folder_.host() / "arguments");
  std::string program = argument_reporter(arguments);
  ASSERT_TRUE(start_detached(program, {"--background", "--update-reboot-required", "a b"}));
  EXPECT_EQ(arguments.read_line(), "--background|--update-reboot-required|a b|");
}

TEST_F(ProcessesTest, a_detached_program_is_not_our_child) {
  LineFifo parent(folder_.host() / "parent");
  testing::write_script(folder_.host() / "parent.exe", "echo $PPID > '" + parent.path().string() + "'");
  ASSERT_TRUE(start_detached(folder_.windows("parent.exe"), {}));
  auto parent_id = parent.read_line();
  ASSERT_TRUE(parent_id);
  EXPECT_NE(*parent_id, std::to_string(::getpid()));
}

TEST_F(ProcessesTest, a_watch_waits_for_another_process_within_the_limit) {
  testing::WaitingProcess desktop;
  auto watch = open_process_for_wait(desktop.id());
  ASSERT_TRUE(watch);
  EXPECT_EQ(watch->wait_for_exit(short_wait), false) << "still running";
  desktop.let_go();
  EXPECT_EQ(watch->wait_for_exit(testing::child_event_limit), true);
}

TEST_F(ProcessesTest, opening_a_process_that_does_not_exist_says_so) {
  for (std::uint32_t process_id : {testing::ended_process_id(), 0U, 4294967295U}) {
    auto watch = open_process_for_wait(process_id);
    ASSERT_FALSE(watch) << process_id;
    EXPECT_EQ(watch.error().code, error_code::invalid_parameter) << process_id;
  }
}

}  // namespace
}  // namespace velmora::win
