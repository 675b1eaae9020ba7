// What a LineReader owns: the pipe it reads and the bytes read but not yet handed out as lines.
// Shared by the reader and by Child, which makes readers of its standard output; the line
// reader's fuzz harness makes readers of pipes of its own.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/readable_pipe.hpp>

#include "velmora/runtime/line_reader.hpp"

namespace velmora::runtime {

struct LineReader::State {
  explicit State(boost::asio::readable_pipe source) : pipe(std::move(source)) {}

  // The length of the next line with its LF; none while no whole line has arrived.
  std::optional<std::size_t> next_line_length();
  // Removes the first `length` bytes and returns them without the line end.
  std::string take_line(std::size_t length);
  // Whether the bytes held, with no LF among them, are already more than a line may hold.
  bool holds_too_long_a_line() const;
  // Drops the rest of a line that was too long, up to and including its LF, as far as it has
  // arrived; false while its LF has not come yet.
  bool skip_rest_of_long_line();

  boost::asio::readable_pipe pipe;
  std::string pending;        // read, not yet returned
  std::size_t scanned = 0;    // leading bytes of `pending` known to hold no LF
  bool at_end = false;
  bool skipping = false;      // the bytes before the next LF belong to a line already refused
};

namespace detail {

struct LineReaderAccess {
  static LineReader reading(boost::asio::readable_pipe pipe) {
    return LineReader(std::make_unique<LineReader::State>(std::move(pipe)));
  }
};

}  // namespace detail

}  // namespace velmora::runtime
