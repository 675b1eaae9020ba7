#include "velmora/win/console.hpp"

#include <cerrno>
#include <csignal>
#include <ctime>

#include <pthread.h>
#include <unistd.h>

#include "host_files.hpp"

namespace velmora::win {

std::vector<std::optional<std::string>> program_arguments(int argc, const char* const* argv) {
  std::vector<std::optional<std::string>> arguments;
  for (int index = 1; index < argc; ++index) {
    std::string_view argument = argv[index];
    if (is_unicode_text(argument)) {
      arguments.emplace_back(std::string(argument));
    } else {
      arguments.emplace_back(std::nullopt);
    }
  }
  return arguments;
}

void write_output_line(std::string_view line) {
  std::string bytes(line);
  bytes += '\n';
  // A write into a pipe whose reader has gone raises SIGPIPE, which would end the process. The
  // signal is blocked for the write and, when the write raised it, taken back before unblocking.
  sigset_t pipe_signal;
  ::sigemptyset(&pipe_signal);
  ::sigaddset(&pipe_signal, SIGPIPE);
  sigset_t previous_mask;
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous_mask);
  sigset_t pending;
  ::sigpending(&pending);
  bool already_pending = ::sigismember(&pending, SIGPIPE) == 1;
  auto written = write_to_descriptor(STDOUT_FILENO, bytes);
  if (!written && !already_pending) {
    const timespec no_wait{};
    while (::sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
}

}  // namespace velmora::win
