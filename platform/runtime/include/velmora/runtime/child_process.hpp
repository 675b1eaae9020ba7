// Child processes with piped standard streams: start a program with added environment variables,
// write a control line to its standard input and close it, read its standard output through a
// LineReader, ask whether it has ended, wait for its end with or without a limit, terminate it.
// Used by the mount program control, the temporary sessions and the update hand-off.
//
// A child is never killed when its Child is dropped. A dropped child that is still running is
// handed to the runtime, which collects its exit status when it ends, so it leaves no zombie
// behind (a child still running when the runtime itself is destroyed is left to the system).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "velmora/runtime/line_reader.hpp"
#include "velmora/runtime/task.hpp"

namespace velmora::runtime {

enum class ChildInput {
  piped,        // a pipe held by the Child (write_line_and_close_input, close_input)
  null_device,  // the null device
};

// How to start a child. Standard output is always a pipe, standard error the null device, the
// working folder is inherited, and no console window is opened (there is none here).
struct ChildCommand {
  std::filesystem::path program;  // started as given; not looked up in PATH
  std::vector<std::string> arguments{};
  std::vector<std::pair<std::string, std::string>> added_environment{};  // added to, or replacing in, ours
  ChildInput input = ChildInput::piped;
};

// The exit code once the child has ended, none while it runs (or when a wait's limit passed first),
// or the failure of the query. A child ended by a signal reports 128 plus the signal number.
using ExitCheck = std::expected<std::optional<int>, std::error_code>;

// One task at a time uses a Child (callers keep it behind a lock, as the mount record is).
class Child {
 public:
  // Starts the program; its pipes and exit wait are bound to `executor` (the runtime's or a task's).
  static std::expected<Child, std::error_code> start(const Executor& executor, const ChildCommand& command);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  [[nodiscard]] int process_id() const noexcept;

  // Standard output as a line reader; none when it was already taken.
  std::optional<LineReader> take_output();

  [[nodiscard]] bool holds_input() const noexcept;

  // When standard input is still held: writes the line and an LF, without waiting for the child
  // to read it (a write error, or a pipe that takes nothing more, ends the write silently), then
  // closes standard input. Nothing happens when the input is no longer held.
  void write_line_and_close_input(std::string_view line);

  // Closes standard input without writing anything (nothing happens when it is no longer held).
  void close_input() noexcept;

  // Asks, without waiting, whether the child has ended.
  ExitCheck check_exit();

  // Waits for the child's end for at most `limit`; none when the limit passed first. Cancellable.
  Task<ExitCheck> wait_for_exit(Clock::duration limit);

  // Waits for the child's end without a limit. Cancellable.
  Task<std::expected<int, std::error_code>> wait_for_exit();

  // Ends the child at once (SIGKILL). A child that has already ended counts as terminated.
  std::expected<void, std::error_code> terminate();

 private:
  struct State;
  explicit Child(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

}  // namespace velmora::runtime
