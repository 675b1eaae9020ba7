// The built swapwright.exe, started as the desktop application starts it: its standard output
// piped, read for the first line.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "helper_fixture.hpp"
#include "installer_rules.hpp"

namespace velmora::swapwright {
namespace {

enum class Reader { reads_to_the_end, leaves_after_the_first_line };

struct Finished {
  std::string output;
  int status = -1;
};

// Starts the program with these argument bytes and its standard output on a pipe. before_wait gets
// the output once it has been read (or left) and runs before the program is waited for.
Finished run_program(const std::string& program, const std::vector<std::string>& arguments, Reader reader,
                     const std::function<void(const std::string& output)>& before_wait = {}) {
  int output[2];
  EXPECT_EQ(::pipe2(output, O_CLOEXEC), 0);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    // A starter may ignore SIGPIPE itself; the helper must not rely on inheriting that.
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(output[1], STDOUT_FILENO);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(output[1]);
  Finished finished;
  char character = 0;
  while (::read(output[0], &character, 1) == 1) {
    finished.output += character;
    if (character == '\n' && reader == Reader::leaves_after_the_first_line) break;
  }
  ::close(output[0]);
  if (before_wait) before_wait(finished.output);
  ::waitpid(child, &finished.status, 0);
  return finished;
}

bool ended_with_code_zero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

class ProgramTest : public testing::HelperFixture {
 protected:
  // swapwright.exe copied into the update folder, where the desktop application starts it.
  [[nodiscard]] std::string copied_helper() const {
    testing::fs::path helper = update_folder() / "swapwright.exe";
    testing::fs::copy_file(SWAPWRIGHT_PROGRAM, helper, testing::fs::copy_options::skip_existing);
    return helper.string();
  }
};

TEST_F(ProgramTest, any_command_line_that_does_not_fit_ends_with_failed_and_exit_code_zero) {
  const std::vector<std::vector<std::string>> command_lines = {
      {},
      {"1234"},
      {"1234", "C:\\Apps\\VelmoraMount.exe", "--background"},
      {"", ""},
      {"\xFF\xFE\xFD", "C:\\Apps\\VelmoraMount.exe"},
      {"1234", "C:\\Apps\\\xC0\xAF\\VelmoraMount.exe"},
      {"1234", std::string(100 * 1024, 'A')},
      {"+", "\\\\?\\"},
      {"1234", "C:\\Apps\\VelmoraMount.exe"},  // no package.exe beside the built helper
  };
  for (const auto& arguments : command_lines) {
    auto finished = run_program(SWAPWRIGHT_PROGRAM, arguments, Reader::reads_to_the_end);
    EXPECT_EQ(finished.output, "failed\n") << (arguments.empty() ? "" : arguments.front());
    EXPECT_TRUE(ended_with_code_zero(finished.status)) << finished.status;
  }
}

TEST_F(ProgramTest, a_helper_in_an_update_folder_installs_and_restarts_the_desktop_application) {
  place_installer(0);
  auto restart = place_desktop();
  std::uint32_t process_id = win::testing::ended_process_id();

  auto finished = run_program(copied_helper(), {std::to_string(process_id), desktop_executable()},
                              Reader::reads_to_the_end);
  EXPECT_EQ(finished.output, "ready\n");
  EXPECT_TRUE(ended_with_code_zero(finished.status)) << finished.status;
  EXPECT_EQ(installer_arguments(),
            "/S|/UPDATEPID=" + std::to_string(process_id) + "|/D=" + windows_installation_folder() + "|");
  EXPECT_EQ(result(), "Update installed successfully.");
  EXPECT_EQ(restart.read_line(), "--background|");
}

TEST_F(ProgramTest, output_after_the_reader_has_gone_keeps_exit_code_zero) {
  place_installer(2);
  // The installer's record is a FIFO opened only after the reader has gone, so that the installer
  // ends, and the failed restart writes its line, only then.
  testing::fs::path record = update_folder() / "package.exe.arguments";
  ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
  std::string installer_record;

  auto finished = run_program(copied_helper(), {std::to_string(win::testing::ended_process_id()), desktop_executable()},
                              Reader::leaves_after_the_first_line, [&](const std::string& output) {
                                if (output == "ready\n") installer_record = testing::read_text(record).value_or("");
                              });
  EXPECT_EQ(finished.output, "ready\n");
  EXPECT_TRUE(ended_with_code_zero(finished.status))
      << (WIFSIGNALED(finished.status) ? "ended by signal " + std::to_string(WTERMSIG(finished.status)) : "");
  EXPECT_TRUE(installer_record.starts_with("/S|")) << installer_record;
  EXPECT_EQ(result(), outcome_text(2));
}

}  // namespace
}  // namespace velmora::swapwright
