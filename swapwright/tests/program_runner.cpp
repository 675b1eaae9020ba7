#include "program_runner.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

namespace velmora::swapwright::testing {

Finished run_program(const std::string& program, const std::vector<std::string>& arguments, Reader reader,
                     const std::function<void(const std::string& output)>& before_wait) {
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
  int status = -1;
  ::waitpid(child, &status, 0);
  finished.ended_with_code_zero = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  finished.how_it_ended = WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                              : "status " + std::to_string(status);
  return finished;
}

}  // namespace velmora::swapwright::testing
