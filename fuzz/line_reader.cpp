// A child's standard output as it may arrive: the input is the stream, written into a pipe in
// pieces whose sizes follow from the input, while some reads race an operation that may finish
// first. Every line comes out once and in order whatever wins, and an invalid line fails alone.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/connect_pipe.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/writable_pipe.hpp>

#include "fuzz_check.hpp"
#include "line_reader_state.hpp"
#include "velmora/runtime/line_reader.hpp"
#include "velmora/runtime/runtime.hpp"
#include "velmora/text/utf8.hpp"

using velmora::fuzz::expect;
namespace runtime = velmora::runtime;

namespace {

// Choices that follow from the input, so that a finding replays.
class Choices {
 public:
  explicit Choices(std::string_view text) {
    for (const unsigned char byte : text) state_ = (state_ ^ byte) * 0x100000001b3;
    if (state_ == 0) state_ = 1;
  }
  std::uint64_t next(std::uint64_t below) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_ % below;
  }

 private:
  std::uint64_t state_ = 0xcbf29ce484222325;
};

// What the reads must give: each line without its LF and a CR right before that LF, or its
// failure (too long, or not UTF-8); then the end. A last line without an LF comes as it stands.
std::vector<runtime::LineRead> expected_reads(std::string_view stream) {
  std::vector<runtime::LineRead> reads;
  while (!stream.empty()) {
    const auto end = std::min(stream.find('\n'), stream.size() - 1);
    std::string line(stream.substr(0, end + 1));
    stream.remove_prefix(end + 1);
    if (line.ends_with('\n')) {
      line.pop_back();
      if (line.ends_with('\r')) line.pop_back();
    }
    if (line.size() > runtime::LineReader::longest_line) {
      reads.emplace_back(std::unexpected(runtime::LineReadError::too_long));
    } else if (velmora::text::is_valid_utf8(line)) {
      reads.emplace_back(std::move(line));
    } else {
      reads.emplace_back(std::unexpected(runtime::LineReadError::invalid_utf8));
    }
  }
  reads.emplace_back(std::optional<std::string>());
  return reads;
}

runtime::Task<void> let_queued_tasks_run() {
  co_await boost::asio::post(co_await runtime::current_executor(), boost::asio::use_awaitable);
}

runtime::Task<void> write_in_pieces(boost::asio::writable_pipe pipe, std::shared_ptr<const std::string> stream,
                                    std::shared_ptr<Choices> choices) {
  std::string_view rest = *stream;
  while (!rest.empty()) {
    const auto piece = std::min<std::size_t>(rest.size(), 1 + choices->next(2 * runtime::LineReader::buffer_size));
    co_await boost::asio::async_write(pipe, boost::asio::buffer(rest.data(), piece), boost::asio::use_awaitable);
    rest.remove_prefix(piece);
    if (choices->next(2) == 0) co_await let_queued_tasks_run();
  }
}

bool ends_the_reads(const runtime::LineRead& read) {
  return read ? !read->has_value() : read.error() == runtime::LineReadError::read_failed;
}

runtime::Task<std::vector<runtime::LineRead>> read_every_line(runtime::LineReader& reader, Choices& choices) {
  std::vector<runtime::LineRead> reads;
  for (;;) {
    if (choices.next(3) == 0) {
      auto outcome = co_await runtime::race(reader.read_line(), let_queued_tasks_run());
      if (outcome.index() == 1) continue;  // the read lost: its line must still be there
      reads.push_back(std::move(std::get<0>(outcome)));
    } else {
      reads.push_back(co_await reader.read_line());
    }
    if (ends_the_reads(reads.back())) co_return reads;
  }
}

runtime::Task<std::vector<runtime::LineRead>> pass_through_a_pipe(std::shared_ptr<const std::string> stream) {
  const auto executor = co_await runtime::current_executor();
  boost::asio::readable_pipe source(executor);
  boost::asio::writable_pipe sink(executor);
  boost::asio::connect_pipe(source, sink);
  auto reader = runtime::detail::LineReaderAccess::reading(std::move(source));
  auto writer_choices = std::make_shared<Choices>(*stream);
  Choices reader_choices(std::string(*stream) + "r");
  runtime::spawn(executor, write_in_pieces(std::move(sink), stream, writer_choices));
  co_return co_await read_every_line(reader, reader_choices);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const runtime::Runtime pool(runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
  auto stream = std::make_shared<const std::string>(velmora::fuzz::input_text(data, size));
  const auto reads = pool.block_on(pass_through_a_pipe(stream));
  expect(reads == expected_reads(*stream), "every line is read once, in order, whatever wins a race");
  return 0;
}
