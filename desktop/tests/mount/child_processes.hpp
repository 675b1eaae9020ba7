// Ends what a test started: the processes below the test process that still run a program the
// test picks. A fixture holds one, so that a program the application leaves running on purpose
// (one that ignored "stop", a helper waiting for the application to end) does not outlive the
// test, also when an assertion ended it early. The processes are found from the system's process
// list rather than from what the test noted down, which a program that starts late would miss.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velmora::desktop::test {

// Selects by the program a process runs, as a full host path.
using ProgramFilter = std::function<bool(const std::filesystem::path& program)>;

// A file of /proc as text; empty when it cannot be read, as when its process ends meanwhile (a
// stream would throw then).
inline std::string proc_file(const std::string& path) {
  std::string text;
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
    if (count > 0) {
      text.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(descriptor);
  return text;
}

// The parent of each running process, by process id.
inline std::map<int, int> parents_of_processes() {
  std::map<int, int> parents;
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = proc_file("/proc/" + name + "/stat");
    // "pid (name) state ppid ...": the name may hold anything, so the fields count from its end.
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) continue;
    std::istringstream fields(stat.substr(name_end + 1));
    std::string state;
    int parent = 0;
    if (fields >> state >> parent) parents[std::stoi(name)] = parent;
  }
  return parents;
}

// The ids of this process's descendants (children, their children, ...) that run a program the
// filter selects; ended processes waiting to be collected run none.
inline std::vector<int> descendants_running(const ProgramFilter& selects) {
  const auto parents = parents_of_processes();
  const auto descends = [&](int process) {
    for (std::size_t depth = 0; depth < parents.size(); ++depth) {
      const auto parent = parents.find(process);
      if (parent == parents.end() || parent->second <= 1) return false;
      if (parent->second == ::getpid()) return true;
      process = parent->second;
    }
    return false;
  };
  std::vector<int> found;
  for (const auto& [process, parent] : parents) {
    if (!descends(process)) continue;
    std::error_code unreadable;
    const auto program = std::filesystem::read_symlink("/proc/" + std::to_string(process) + "/exe", unreadable);
    if (!unreadable && selects(program)) found.push_back(process);
  }
  return found;
}

// Kills each selected descendant (all of them found before the first is killed) and waits, up to
// `limit` each, until it has ended. Its exit status is left to whoever collects it.
inline void end_descendants_running(const ProgramFilter& selects,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  for (const int child : descendants_running(selects)) {
    // Through a process descriptor, so that the signal can only reach that very process.
    const int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (descriptor < 0) continue;
    if (::syscall(SYS_pidfd_send_signal, descriptor, SIGKILL, nullptr, 0) == 0) {
      pollfd ended{descriptor, POLLIN, 0};
      while (::poll(&ended, 1, static_cast<int>(limit.count())) < 0 && errno == EINTR) {
      }
    }
    ::close(descriptor);
  }
}

// Ends the selected descendants when dropped.
class EndsDescendantsRunning {
 public:
  explicit EndsDescendantsRunning(ProgramFilter selects) : selects_(std::move(selects)) {}
  EndsDescendantsRunning(const EndsDescendantsRunning&) = delete;
  EndsDescendantsRunning& operator=(const EndsDescendantsRunning&) = delete;
  ~EndsDescendantsRunning() {
    try {
      end_descendants_running(selects_);
    } catch (...) {
      // Nothing may leave a destructor.
    }
  }

 private:
  ProgramFilter selects_;
};

}  // namespace velmora::desktop::test
