#include "velmora/runtime/child_process.hpp"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <string>
#include <unordered_set>

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "line_reader_state.hpp"

namespace velmora::runtime {
namespace {

namespace asio = boost::asio;

std::error_code last_error() { return {errno, std::system_category()}; }

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// Both ends close on exec, so no other child inherits them; the dup2 onto the child's standard
// streams clears the flag there.
std::expected<Pipe, std::error_code> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) == -1) return std::unexpected(last_error());
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// Our environment with the added variables replacing any of the same name.
std::vector<std::string> child_environment(const ChildCommand& command) {
  std::unordered_set<std::string_view> replaced;
  for (const auto& [name, value] : command.added_environment) replaced.insert(name);
  std::vector<std::string> entries;
  for (char** entry = ::environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (!replaced.contains(text.substr(0, text.find('=')))) entries.emplace_back(text);
  }
  for (const auto& [name, value] : command.added_environment) entries.push_back(name + "=" + value);
  return entries;
}

int exit_code_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  constexpr int signal_exit_base = 128;  // the shell's convention for a child ended by a signal
  return signal_exit_base + info.si_status;
}

// One write of the whole text as far as the pipe takes it. A reader that has gone away must not
// end this process with SIGPIPE, so the signal is held back on this thread for the write and a
// SIGPIPE it raised is taken off again.
void write_without_sigpipe(int fd, std::string_view text) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);

  bool broken_pipe = false;
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written > 0) {
      text.remove_prefix(static_cast<std::size_t>(written));
    } else if (written == -1 && errno == EINTR) {
      continue;
    } else {
      broken_pipe = written == -1 && errno == EPIPE;
      break;
    }
  }

  if (broken_pipe && !already_pending) {
    const timespec no_wait{};
    while (sigtimedwait(&pipe_signal, nullptr, &no_wait) == -1 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// What the new process does between its creation and the program's start: its standard input
// from `input` or the null device, its standard output into `output`, its standard error to the
// null device, and every other descriptor closed. The process is created with posix_spawn, which
// shares our memory until the program starts instead of copying it as fork does: on a busy
// machine that is the difference between about a millisecond and tens of milliseconds.
class SpawnActions {
 public:
  SpawnActions() {
    const int result = ::posix_spawn_file_actions_init(&actions_);
    valid_ = result == 0;
    if (!valid_) errno = result;
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() {
    if (valid_) ::posix_spawn_file_actions_destroy(&actions_);
  }

  explicit operator bool() const noexcept { return valid_; }
  const posix_spawn_file_actions_t* get() const noexcept { return &actions_; }

  // False with errno set when an action cannot be recorded.
  bool standard_streams(int input, int output) {
    const int results[] = {
        input >= 0 ? ::posix_spawn_file_actions_adddup2(&actions_, input, STDIN_FILENO)
                   : ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, null_device, O_RDONLY, 0),
        ::posix_spawn_file_actions_adddup2(&actions_, output, STDOUT_FILENO),
        ::posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, null_device, O_WRONLY, 0),
        ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1),
    };
    for (const int result : results) {
      if (result != 0) {
        errno = result;
        return false;
      }
    }
    return true;
  }

 private:
  static constexpr const char* null_device = "/dev/null";
  posix_spawn_file_actions_t actions_{};
  bool valid_ = false;
};

}  // namespace

struct Child::State {
  State(int id, asio::posix::stream_descriptor watch) : process_id(id), exit_watch(std::move(watch)) {}

  // Collects the exit status when the child has ended (reaping it), without waiting.
  ExitCheck collect_exit() {
    if (exit_code) return exit_code;
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(exit_watch.native_handle()), &info, WEXITED | WNOHANG) == -1) {
      if (errno != EINTR) return std::unexpected(last_error());
    }
    if (info.si_pid == 0) return std::optional<int>{};
    exit_code = exit_code_of(info);
    return exit_code;
  }

  // Whether the child has ended, leaving its status to be collected.
  bool has_ended() {
    siginfo_t info{};
    const int result =
        ::waitid(P_PIDFD, static_cast<id_t>(exit_watch.native_handle()), &info, WEXITED | WNOHANG | WNOWAIT);
    return result == 0 && info.si_pid != 0;
  }

  // Waits for the process descriptor to report the child's end. The reactor reports that edge
  // only once, and an end that came before the wait was queued would be missed; so the wait is
  // queued first and then the child is looked at, and an end found then completes the wait at once
  // (as operation_aborted, which the callers treat as "look again").
  template <typename Token>
  auto async_wait_for_end(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          exit_watch.async_wait(asio::posix::descriptor_base::wait_read, std::move(handler));
          if (has_ended()) exit_watch.cancel();
        },
        token);
  }

  // Keeps watching a dropped child until it ends, then collects its status so it leaves no zombie.
  static void reap_when_ended(std::shared_ptr<State> state) {
    auto& watched = *state;
    watched.async_wait_for_end([state = std::move(state)](boost::system::error_code) mutable {
      auto status = state->collect_exit();
      if (status && !*status) reap_when_ended(std::move(state));
    });
  }

  int process_id;
  asio::posix::stream_descriptor exit_watch;  // the child's process descriptor
  std::optional<int> exit_code;
  UniqueFd input;
  std::optional<asio::readable_pipe> output;
};

std::expected<Child, std::error_code> Child::start(const Executor& executor, const ChildCommand& command) {
  try {
    auto output = make_pipe();
    if (!output) return std::unexpected(output.error());
    Pipe input;
    if (command.input == ChildInput::piped) {
      auto made = make_pipe();
      if (!made) return std::unexpected(made.error());
      input = std::move(*made);
    }

    const std::string program = command.program.string();
    std::vector<char*> arguments{const_cast<char*>(program.c_str())};
    for (const auto& argument : command.arguments) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    auto environment = child_environment(command);
    std::vector<char*> environment_block;
    for (auto& entry : environment) environment_block.push_back(entry.data());
    environment_block.push_back(nullptr);

    SpawnActions actions;
    if (!actions) return std::unexpected(last_error());
    const int input_source = input.read_end ? input.read_end.get() : -1;
    if (!actions.standard_streams(input_source, output->write_end.get())) return std::unexpected(last_error());

    pid_t process_id = 0;
    if (const int failed = ::posix_spawn(&process_id, program.c_str(), actions.get(), nullptr, arguments.data(),
                                         environment_block.data());
        failed != 0) {
      return std::unexpected(std::error_code(failed, std::system_category()));
    }

    // Our own process descriptor; without one the child could not be watched, so it goes.
    UniqueFd process_descriptor(static_cast<int>(::syscall(SYS_pidfd_open, process_id, 0)));
    if (!process_descriptor) {
      const auto error = last_error();
      ::kill(process_id, SIGKILL);
      while (::waitpid(process_id, nullptr, 0) == -1 && errno == EINTR) {
      }
      return std::unexpected(error);
    }

    auto state = std::make_unique<State>(
        process_id, asio::posix::stream_descriptor(executor, process_descriptor.release()));
    if (input.write_end) {
      ::fcntl(input.write_end.get(), F_SETFL, ::fcntl(input.write_end.get(), F_GETFL) | O_NONBLOCK);
      state->input = std::move(input.write_end);
    }
    state->output.emplace(executor, output->read_end.release());
    return Child(std::move(state));
  } catch (const boost::system::system_error& error) {
    return std::unexpected(std::error_code(error.code()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
}

Child::Child(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child released(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Child::~Child() {
  if (!state_) return;
  state_->input.reset();
  state_->output.reset();
  auto status = state_->collect_exit();
  if (status && !*status) State::reap_when_ended(std::move(state_));
}

int Child::process_id() const noexcept { return state_->process_id; }

std::optional<LineReader> Child::take_output() {
  if (!state_->output) return std::nullopt;
  auto pipe = std::move(*state_->output);
  state_->output.reset();
  return detail::LineReaderAccess::reading(std::move(pipe));
}

bool Child::holds_input() const noexcept { return static_cast<bool>(state_->input); }

void Child::write_line_and_close_input(std::string_view line) {
  if (!state_->input) return;
  std::string bytes(line);
  bytes.push_back('\n');
  write_without_sigpipe(state_->input.get(), bytes);
  state_->input.reset();
}

void Child::close_input() noexcept { state_->input.reset(); }

ExitCheck Child::check_exit() { return state_->collect_exit(); }

Task<ExitCheck> Child::wait_for_exit(Clock::duration limit) {
  auto outcome = co_await with_time_limit(wait_for_exit(), limit);
  if (!outcome) co_return std::optional<int>{};
  if (!*outcome) co_return std::unexpected(outcome->error());
  co_return std::optional<int>{**outcome};
}

Task<std::expected<int, std::error_code>> Child::wait_for_exit() {
  for (;;) {
    auto status = state_->collect_exit();
    if (!status) co_return std::unexpected(status.error());
    if (*status) co_return **status;
    auto [error] = co_await state_->async_wait_for_end(asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) {
      auto cancellation = co_await asio::this_coro::cancellation_state;
      if (cancellation.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(error);
    } else if (error) {
      co_return std::unexpected(std::error_code(error));
    }
  }
}

std::expected<void, std::error_code> Child::terminate() {
  if (state_->exit_code) return {};
  if (::syscall(SYS_pidfd_send_signal, state_->exit_watch.native_handle(), SIGKILL, nullptr, 0) == -1 &&
      errno != ESRCH) {
    return std::unexpected(last_error());
  }
  return {};
}

}  // namespace velmora::runtime
