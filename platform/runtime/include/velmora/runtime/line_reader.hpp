// Reads a child process's standard output line by line through one 8,192-byte buffer. Lines end
// with LF; a CR right before it is removed; a line that is not valid UTF-8 is a read failure; the
// end of the stream is told apart; a line longer than a mebibyte is refused rather than held. The
// reader moves from task to task with what it has buffered.
// Used by the mount program's readiness wait and event readers and by the update hand-off.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/runtime/task.hpp"

namespace velmora::runtime {

namespace detail {
struct LineReaderAccess;
}

enum class LineReadError {
  invalid_utf8,  // the line was consumed; the next read goes on after it
  too_long,      // the line was longer than `LineReader::longest_line`; its bytes are dropped as they
                 // come and the next read goes on after its LF
  read_failed,   // the stream itself failed
};

// One line without its line end, none at the end of the stream, or the failure.
using LineRead = std::expected<std::optional<std::string>, LineReadError>;

// One task at a time reads; to hand the reader to another task, move it.
class LineReader {
 public:
  static constexpr std::size_t buffer_size = 8192;
  // The longest line kept, its line end not counted: output that never ends a line must not fill
  // the memory of the reading process.
  static constexpr std::size_t longest_line = 1024 * 1024;

  LineReader(LineReader&&) noexcept;
  LineReader& operator=(LineReader&&) noexcept;
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader();

  // The next line. A line longer than the buffer is still returned whole, up to `longest_line`
  // bytes; a longer one fails with `too_long` as soon as it is known. A last line without an
  // LF is returned as it stands, then the end. Cancelling a read loses nothing that arrived: a
  // read that loses a race or a time limit (see task.hpp) has taken no line, and the next read
  // returns it.
  Task<LineRead> read_line();

 private:
  friend struct detail::LineReaderAccess;
  struct State;
  explicit LineReader(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

}  // namespace velmora::runtime
