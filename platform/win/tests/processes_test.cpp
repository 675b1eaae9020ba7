#include "velmora/win/processes.hpp"

#include <fstream>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

#include "test_support.hpp"

namespace velmora::win {
namespace {

using testing::LineFifo;
using testing::TemporaryFolder;

constexpr std::chrono::milliseconds short_wait{50};

class ProcessesTest : public ::testing::Test {
 protected:
  // A program named name in the folder that records its arguments, each followed by "|", as one
  // line in <name>.arguments and ends with the exit code given.
  [[nodiscard]] std::string recording_program(const std::string& name, int exit_code = 0) const {
    std::filesystem::copy_file(VELMORA_WIN_RECORDING_PROGRAM, folder_.host() / name);
    std::ofstream(folder_.host() / (name + ".exit-code")) << exit_code;
    return folder_.windows(name);
  }
  [[nodiscard]] std::optional<std::string> recorded_line(const std::string& name) const {
    std::ifstream record(folder_.host() / (name + ".arguments"));
    std::string line;
    if (!std::getline(record, line)) return std::nullopt;
    return line;
  }

  TemporaryFolder folder_;
};

TEST_F(ProcessesTest, runas_splits_the_parameters_and_yields_the_exit_code) {
  std::vector<std::uint32_t> exit_codes{7};
#ifdef _WIN32
  // An exit code wider than the 8 bits of a Linux exit status.
  exit_codes.push_back(3010);
#endif
  for (std::uint32_t exit_code : exit_codes) {
    const std::string name = "report" + std::to_string(exit_code) + ".exe";
    auto installer = start_runas(recording_program(name, static_cast<int>(exit_code)),
                                 R"(/S /UPDATEPID=42 /D=C:\Program Files\Velmora)");
    ASSERT_TRUE(installer);
    EXPECT_EQ(installer->wait(), exit_code);
    EXPECT_EQ(recorded_line(name), R"(/S|/UPDATEPID=42|/D=C:\Program|Files\Velmora|)");
    EXPECT_FALSE(installer->wait()) << "a process is waited for once";
  }
}

TEST_F(ProcessesTest, starting_a_missing_program_fails) {
  auto missing = start_runas(folder_.windows("package.exe"), "/S");
  ASSERT_FALSE(missing);
#ifdef _WIN32
  // The shell tells the user itself; Wine without a display cannot, and answers 1400 instead.
  if (!testing::running_under_wine()) {
    EXPECT_TRUE(missing.error().not_found()) << missing.error().code;
  }
#else
  EXPECT_TRUE(missing.error().not_found());
#endif
  EXPECT_TRUE(start_detached(folder_.windows("VelmoraMount.exe"), {"--background"}).error().not_found());
}

TEST_F(ProcessesTest, a_detached_program_runs_on_with_its_arguments_after_the_call_returns) {
  std::string program = recording_program("report.exe");
  LineFifo arguments(folder_.host() / "report.exe.arguments");
  ASSERT_TRUE(start_detached(program, {"--background", "--update-reboot-required", "a b", "", R"(say "hi")"}));
  EXPECT_EQ(arguments.read_line(), R"(--background|--update-reboot-required|a b||say "hi"|)");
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

#ifndef _WIN32
TEST_F(ProcessesTest, a_process_ended_by_a_signal_reports_a_failure_code) {
  testing::write_script(folder_.host() / "crash.exe", "kill -KILL $$");
  auto installer = start_runas(folder_.windows("crash.exe"), "");
  ASSERT_TRUE(installer);
  EXPECT_EQ(installer->wait(), 128U + SIGKILL);
}

TEST_F(ProcessesTest, starting_an_unrunnable_program_fails) {
  testing::write_script(folder_.host() / "plain.exe", "exit 0");
  std::filesystem::permissions(folder_.host() / "plain.exe", std::filesystem::perms::owner_read);
  EXPECT_EQ(start_runas(folder_.windows("plain.exe"), "").error().code, error_code::access_denied);
}

TEST_F(ProcessesTest, a_detached_program_is_not_our_child) {
  LineFifo parent(folder_.host() / "parent");
  testing::write_script(folder_.host() / "parent.exe", "echo $PPID > '" + parent.path().string() + "'");
  ASSERT_TRUE(start_detached(folder_.windows("parent.exe"), {}));
  auto parent_id = parent.read_line();
  ASSERT_TRUE(parent_id);
  EXPECT_NE(*parent_id, std::to_string(::getpid()));
}
#endif

}  // namespace
}  // namespace velmora::win
