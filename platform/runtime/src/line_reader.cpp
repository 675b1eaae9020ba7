#include "velmora/runtime/line_reader.hpp"

#include <array>
#include <cstdint>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "line_reader_state.hpp"
#include "velmora/text/utf8.hpp"

namespace velmora::runtime {
namespace {

LineRead finished_line(std::string line) {
  if (!text::is_valid_utf8(line)) return std::unexpected(LineReadError::invalid_utf8);
  return line;
}

}  // namespace

LineReader::LineReader(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
LineReader::LineReader(LineReader&&) noexcept = default;
LineReader& LineReader::operator=(LineReader&&) noexcept = default;
LineReader::~LineReader() = default;

Task<LineRead> LineReader::read_line() {
  State& state = *state_;
  for (;;) {
    const auto line_feed = state.pending.find('\n', state.scanned);
    if (line_feed != std::string::npos) {
      std::string line = state.pending.substr(0, line_feed);
      state.pending.erase(0, line_feed + 1);
      state.scanned = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      co_return finished_line(std::move(line));
    }
    state.scanned = state.pending.size();

    if (state.at_end) {
      if (state.pending.empty()) co_return std::optional<std::string>{};
      state.scanned = 0;
      co_return finished_line(std::exchange(state.pending, {}));
    }

    std::array<char, buffer_size> buffer;
    auto [error, count] =
        co_await state.pipe.async_read_some(boost::asio::buffer(buffer), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error == boost::asio::error::eof) {
      state.at_end = true;
    } else if (error == boost::asio::error::operation_aborted) {
      throw boost::system::system_error(error);
    } else if (error) {
      co_return std::unexpected(LineReadError::read_failed);
    } else {
      state.pending.append(buffer.data(), count);
    }
  }
}


}  // namespace velmora::runtime
