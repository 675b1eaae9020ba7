#include "velmora/win/processes.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "command_line.hpp"
#include "system_error.hpp"
#include "velmora/win/drive_table.hpp"

namespace velmora::win {
namespace {

constexpr const char* null_device = "/dev/null";
constexpr int first_inherited_descriptor = 3;
// A process ended by a signal reports 128 plus the signal's number, as a shell does.
constexpr std::uint32_t signal_exit_code_base = 128;
constexpr int exec_failure_status = 127;

// The program's host path and its arguments as the NUL-terminated vector execv takes.
class ArgumentVector {
 public:
  explicit ArgumentVector(std::vector<std::string> texts) : texts_(std::move(texts)) {
    for (auto& text : texts_) pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
  }
  ArgumentVector(const ArgumentVector&) = delete;
  ArgumentVector& operator=(const ArgumentVector&) = delete;

  [[nodiscard]] char* const* get() const { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

Result<std::vector<std::string>> command(std::string_view program, const std::vector<std::string>& arguments) {
  auto host = host_path(program);
  if (!host) return std::unexpected(host.error());
  std::vector<std::string> texts{host->string()};
  for (const auto& argument : arguments) {
    if (argument.find('\0') != std::string::npos) return std::unexpected(Error{error_code::invalid_parameter});
    texts.push_back(argument);
  }
  return texts;
}

void report_failure(int report, int failure) {
  while (::write(report, &failure, sizeof failure) < 0 && errno == EINTR) {
  }
}

// Runs in the forked child, where only async-signal-safe calls are allowed: the program gets the
// default signal handling, no descriptor of ours but its null standard streams, and exec; an exec
// failure goes back through report.
[[noreturn]] void exec_in_child(char* const* argv, int report) {
  sigset_t no_signals;
  ::sigemptyset(&no_signals);
  ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  int null = ::open(null_device, O_RDWR);
  if (null < 0) {
    report_failure(report, errno);
    ::_exit(exec_failure_status);
  }
  ::dup2(null, STDIN_FILENO);
  ::dup2(null, STDOUT_FILENO);
  ::dup2(null, STDERR_FILENO);
  ::close_range(first_inherited_descriptor, UINT_MAX, CLOSE_RANGE_CLOEXEC);
  ::execv(argv[0], argv);
  report_failure(report, errno);
  ::_exit(exec_failure_status);
}

Result<int> wait_for_child(pid_t process_id) {
  int status = 0;
  while (::waitpid(process_id, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  return status;
}

enum class Parenting { keep, detach };

// Starts the program in a session of its own. Detached, an intermediate child starts it and ends
// at once, so that nobody needs to wait for it; kept, it stays our child. Returns the child's id.
Result<pid_t> spawn(const ArgumentVector& argv, Parenting parenting) {
  int report_pipe[2];
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) return std::unexpected(last_error());
  FileDescriptor report_reader(report_pipe[0]);
  FileDescriptor report_writer(report_pipe[1]);
  pid_t child = ::fork();
  if (child < 0) return std::unexpected(last_error());
  if (child == 0) {
    ::setsid();
    if (parenting == Parenting::detach) {
      pid_t program = ::fork();
      if (program < 0) {
        report_failure(report_writer.get(), errno);
        ::_exit(exec_failure_status);
      }
      if (program > 0) ::_exit(0);
    }
    exec_in_child(argv.get(), report_writer.get());
  }
  report_writer = FileDescriptor();
  if (parenting == Parenting::detach) {
    if (auto ended = wait_for_child(child); !ended) return std::unexpected(ended.error());
  }
  // End of file without a number: exec succeeded and closed the pipe.
  int failure = 0;
  ssize_t received = 0;
  do {
    received = ::read(report_reader.get(), &failure, sizeof failure);
  } while (received < 0 && errno == EINTR);
  if (received == sizeof failure) {
    if (parenting == Parenting::keep) (void)wait_for_child(child);
    return std::unexpected(error_from_errno(failure));
  }
  return child;
}

}  // namespace

// Builds the process types, whose constructors are private.
struct ChildStarter {
  static ChildProcess make(int process_id) { return ChildProcess(process_id); }
};
struct ProcessOpener {
  static ProcessWatch make(FileDescriptor descriptor) { return ProcessWatch(std::move(descriptor)); }
};

Result<void> start_detached(std::string_view program, const std::vector<std::string>& arguments) {
  auto texts = command(program, arguments);
  if (!texts) return std::unexpected(texts.error());
  ArgumentVector argv(std::move(*texts));
  auto started = spawn(argv, Parenting::detach);
  if (!started) return std::unexpected(started.error());
  return {};
}

Result<ChildProcess> start_runas(std::string_view program, std::string_view parameters) {
  auto texts = command(program, split_arguments(parameters));
  if (!texts) return std::unexpected(texts.error());
  ArgumentVector argv(std::move(*texts));
  auto started = spawn(argv, Parenting::keep);
  if (!started) return std::unexpected(started.error());
  return ChildStarter::make(*started);
}

ChildProcess::ChildProcess(int process_id) : process_id_(process_id) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : process_id_(std::exchange(other.process_id_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  process_id_ = std::exchange(other.process_id_, -1);
  return *this;
}

ChildProcess::~ChildProcess() = default;

Result<std::uint32_t> ChildProcess::wait() {
  if (process_id_ < 0) return std::unexpected(Error{error_code::invalid_parameter});
  auto status = wait_for_child(std::exchange(process_id_, -1));
  if (!status) return std::unexpected(status.error());
  if (WIFSIGNALED(*status)) return signal_exit_code_base + static_cast<std::uint32_t>(WTERMSIG(*status));
  return static_cast<std::uint32_t>(WEXITSTATUS(*status));
}

Result<bool> ProcessWatch::wait_for_exit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto timeout = std::clamp<std::chrono::milliseconds::rep>(remaining.count(), 0, INT_MAX);
    pollfd watched{descriptor_.get(), POLLIN, 0};
    int ready = ::poll(&watched, 1, static_cast<int>(timeout));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

Result<ProcessWatch> open_process_for_wait(std::uint32_t process_id) {
  if (process_id == 0 || process_id > static_cast<std::uint32_t>(INT_MAX)) {
    return std::unexpected(Error{error_code::invalid_parameter});
  }
  // The C library's pidfd_open declaration lacks C linkage in this release; the system call is direct.
  FileDescriptor descriptor(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(process_id), 0U)));
  if (!descriptor.valid()) return std::unexpected(last_error());  // ESRCH is invalid_parameter (87)
  return ProcessOpener::make(std::move(descriptor));
}

bool is_elevated() { return ::geteuid() == 0; }

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace velmora::win
