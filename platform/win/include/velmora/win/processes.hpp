// Synchronous process facilities: starting a program detached, starting one with the "runas"
// verb and waiting for its exit code, waiting for another process by id, and the elevation test.
// Used by the update installer helper and the desktop start-up. Child processes with piped
// standard streams belong to the runtime layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/win/detail/owned_descriptor.hpp"
#include "velmora/win/error.hpp"

namespace velmora::win {

// Starts the program (Windows-form path) with these arguments in a session of its own, its
// standard streams on the null device, and does not wait for it (CreateProcess with
// CREATE_NO_WINDOW, handles closed at once). Fails when the program cannot be started.
Result<void> start_detached(std::string_view program, const std::vector<std::string>& arguments);

// A started child process; dropping it neither waits for nor ends the process.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Waits without a limit for the process to end and returns its exit code.
  Result<std::uint32_t> wait();

 private:
  friend struct ChildStarter;
#ifdef _WIN32
  // The process handle; none when the start gave none, and after the wait.
  explicit ChildProcess(detail::OwnedDescriptor process);
  detail::OwnedDescriptor process_;
#else
  explicit ChildProcess(int process_id);
  int process_id_ = -1;
#endif
};

// ShellExecuteEx with the verb "runas", SW_HIDE and SEE_MASK_NOCLOSEPROCESS: starts the program
// (Windows-form path) with the parameter text, split into arguments by the Windows command-line
// rules. Linux has no elevation prompt: the program starts there with the caller's rights, its
// standard streams on the null device. On Windows SEE_MASK_NOASYNC makes the call return once the
// start is done, and the handle may be missing (then wait fails).
Result<ChildProcess> start_runas(std::string_view program, std::string_view parameters);

// Another process, opened by id only to wait for its end (OpenProcess with SYNCHRONIZE).
class ProcessWatch {
 public:

  // True when the process has ended within the limit, false when it still runs.
  Result<bool> wait_for_exit(std::chrono::milliseconds limit);

 private:
  friend struct ProcessOpener;
  explicit ProcessWatch(detail::OwnedDescriptor descriptor) : descriptor_(std::move(descriptor)) {}
  detail::OwnedDescriptor descriptor_;
};

// Fails with invalid_parameter (87) when no process has that id, with another code otherwise.
Result<ProcessWatch> open_process_for_wait(std::uint32_t process_id);

// Whether the process runs elevated (IsUserAnAdmin); on Linux, effective user id 0.
bool is_elevated();

// The running process's own id (GetCurrentProcessId).
std::uint32_t current_process_id();

}  // namespace velmora::win
