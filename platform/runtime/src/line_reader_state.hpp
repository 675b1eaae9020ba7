// What a LineReader owns: the pipe it reads and the bytes read but not yet handed out as lines.
// Shared by the reader and by Child, which makes readers of its standard output.
#pragma once

#include <string>
#include <utility>

#include <boost/asio/readable_pipe.hpp>

#include "velmora/runtime/line_reader.hpp"

namespace velmora::runtime {

struct LineReader::State {
  explicit State(boost::asio::readable_pipe source) : pipe(std::move(source)) {}

  boost::asio::readable_pipe pipe;
  std::string pending;        // read, not yet returned
  std::size_t scanned = 0;    // leading bytes of `pending` known to hold no LF
  bool at_end = false;
};

}  // namespace velmora::runtime
