#include "velmora/runtime/line_reader.hpp"

#include <array>
#include <cstdint>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "line_reader_state.hpp"
#include "velmora/text/utf8.hpp"

namespace velmora::runtime {
namespace {

LineRead finished_line(std::string line) {
  if (line.size() > LineReader::longest_line) return std::unexpected(LineReadError::too_long);
  if (!text::is_valid_utf8(line)) return std::unexpected(LineReadError::invalid_utf8);
  return line;
}

[[noreturn]] void throw_cancelled() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace

std::optional<std::size_t> LineReader::State::next_line_length() {
  const auto line_feed = pending.find('\n', scanned);
  if (line_feed == std::string::npos) {
    scanned = pending.size();
    return std::nullopt;
  }
  return line_feed + 1;
}

std::string LineReader::State::take_line(std::size_t length) {
  std::string line = pending.substr(0, length);
  pending.erase(0, length);
  scanned = 0;
  if (line.ends_with('\n')) {
    line.pop_back();
    if (line.ends_with('\r')) line.pop_back();
  }
  return line;
}

// One byte more than a line may hold could still be the CR before its LF.
bool LineReader::State::holds_too_long_a_line() const { return pending.size() > longest_line + 1; }

bool LineReader::State::skip_rest_of_long_line() {
  const auto line_feed = pending.find('\n');
  if (line_feed == std::string::npos) {
    pending.clear();
    scanned = 0;
    return false;
  }
  pending.erase(0, line_feed + 1);
  scanned = 0;
  skipping = false;
  return true;
}

LineReader::LineReader(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
LineReader::LineReader(LineReader&&) noexcept = default;
LineReader& LineReader::operator=(LineReader&&) noexcept = default;
LineReader::~LineReader() = default;

// A line leaves the buffer only in a turn that began with this read being resumed and only when
// the read has not been cancelled. The read's completion then reaches whoever awaits it (a race,
// a time limit) in that same turn of the task's serialised executor, so nothing can win against
// it once the line is taken; a competitor that finished first has already cancelled it, and the
// line stays for the next read.
Task<LineRead> LineReader::read_line() {
  State& state = *state_;
  bool resumed = false;
  for (;;) {
    // What is left of a refused line goes; it was reported already.
    if (state.skipping && !state.skip_rest_of_long_line() && state.at_end) co_return std::optional<std::string>{};
    auto length = state.next_line_length();
    if (!length && state.at_end) {
      if (state.pending.empty()) co_return std::optional<std::string>{};
      length = state.pending.size();  // the last line, without an LF
    }
    const bool too_long = !length && !state.skipping && state.holds_too_long_a_line();
    if (length || too_long) {
      if (!resumed) {
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        resumed = true;
      }
      if ((co_await boost::asio::this_coro::cancellation_state).cancelled() != boost::asio::cancellation_type::none) {
        throw_cancelled();
      }
      if (too_long) {
        state.skipping = true;
        (void)state.skip_rest_of_long_line();
        co_return std::unexpected(LineReadError::too_long);
      }
      co_return finished_line(state.take_line(*length));
    }

    std::array<char, buffer_size> buffer;
    auto [error, count] =
        co_await state.pipe.async_read_some(boost::asio::buffer(buffer), boost::asio::as_tuple(boost::asio::use_awaitable));
    resumed = true;
    if (error == boost::asio::error::eof) {
      state.at_end = true;
    } else if (error == boost::asio::error::operation_aborted) {
      throw_cancelled();
    } else if (error) {
      co_return std::unexpected(LineReadError::read_failed);
    } else {
      state.pending.append(buffer.data(), count);
    }
  }
}

}  // namespace velmora::runtime
