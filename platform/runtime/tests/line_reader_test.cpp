#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "velmora/runtime/child_process.hpp"
#include "velmora/runtime/line_reader.hpp"
#include "velmora/runtime/notify.hpp"
#include "velmora/runtime/runtime.hpp"
#include "task_testing.hpp"
#include "test_child_launch.hpp"

namespace velmora::runtime {
namespace {

using testing::hex_of;
using testing::start_test_child;
using testing::generous_limit;
using testing::short_limit;

// Every read until the end of the stream, each as its line or its failure.
Task<std::vector<LineRead>> every_read(LineReader& reader) {
  std::vector<LineRead> reads;
  for (;;) {
    auto read = co_await reader.read_line();
    reads.push_back(read);
    if (read && !*read) co_return reads;
  }
}

LineRead line(std::string text) { return text; }
const LineRead end_of_stream = std::optional<std::string>();
const LineRead invalid = std::unexpected(LineReadError::invalid_utf8);
const LineRead too_long = std::unexpected(LineReadError::too_long);

struct ReaderCase {
  std::string name;
  std::string output;
  std::vector<LineRead> reads;
};

class LineReaderCases : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(LineReaderCases, reads_the_child_output_line_by_line) {
  Runtime runtime;
  const auto& expected = GetParam();
  auto reads = runtime.block_on([](std::string output) -> Task<std::vector<LineRead>> {
    auto child = co_await start_test_child("write-hex", hex_of(output));
    auto reader = *child.take_output();
    auto result = co_await every_read(reader);
    co_await child.wait_for_exit();
    co_return result;
  }(expected.output));
  EXPECT_EQ(reads, expected.reads);
}

const std::string long_line(3 * LineReader::buffer_size + 17, 'x');

INSTANTIATE_TEST_SUITE_P(
    Output, LineReaderCases,
    ::testing::Values(
        ReaderCase{"lf_and_crlf_end_lines_alike", "a\nb\r\nc\n", {line("a"), line("b"), line("c"), end_of_stream}},
        ReaderCase{"a_cr_not_before_lf_is_kept", "a\rb\n\r\n", {line("a\rb"), line(""), end_of_stream}},
        ReaderCase{"a_partial_last_line_is_returned_before_the_end", "done\nlast", {line("done"), line("last"), end_of_stream}},
        ReaderCase{"a_partial_last_line_keeps_its_cr", "done\r\nlast\r", {line("done"), line("last\r"), end_of_stream}},
        ReaderCase{"a_line_longer_than_the_buffer_comes_whole", long_line + "\nnext\n", {line(long_line), line("next"), end_of_stream}},
        ReaderCase{"invalid_utf8_fails_that_line_only", "ok\n\xff\xfe\nafter\n", {line("ok"), invalid, line("after"), end_of_stream}},
        ReaderCase{"an_overlong_form_is_invalid", "\xc0\xaf\n", {invalid, end_of_stream}},
        ReaderCase{"multibyte_text_is_valid", "M\xc3\xa9lanie \xe2\x80\x99 \xf0\x9f\x93\x81\n", {line("M\xc3\xa9lanie \xe2\x80\x99 \xf0\x9f\x93\x81"), end_of_stream}},
        ReaderCase{"no_output_is_the_end_at_once", "", {end_of_stream}}),
    [](const ::testing::TestParamInfo<ReaderCase>& tested) { return tested.param.name; });

TEST(LineReader, handed_to_another_task_it_keeps_the_lines_already_buffered) {
  Runtime runtime;
  auto rest = runtime.block_on([](Runtime& rt) -> Task<std::vector<LineRead>> {
    auto child = co_await start_test_child("write-hex", hex_of("one\ntwo\nthree\n"));
    auto reader = *child.take_output();
    auto first = co_await reader.read_line();
    EXPECT_EQ(first, line("one"));
    co_await child.wait_for_exit();  // everything is written; what follows comes from the buffer or the pipe
    std::vector<LineRead> reads;
    Notify finished;
    auto done = finished.register_waiter();
    rt.spawn([](LineReader moved, std::vector<LineRead>& result, Notify& notify) -> Task<void> {
      result = co_await every_read(moved);
      notify.notify_waiters();
    }(std::move(reader), reads, finished));
    co_await done.wait();
    co_return reads;
  }(runtime));
  EXPECT_EQ(rest, (std::vector<LineRead>{line("two"), line("three"), end_of_stream}));
}

TEST(LineReader, a_read_cancelled_in_the_middle_of_a_line_loses_nothing) {
  Runtime runtime;
  runtime.block_on([]() -> Task<void> {
    auto child = co_await start_test_child("write-hex-on-input", hex_of("par"), hex_of("tial\n"));
    auto reader = *child.take_output();
    auto cut_short = co_await with_time_limit(reader.read_line(), short_limit);
    EXPECT_FALSE(cut_short.has_value());
    child.write_line_and_close_input("go on");
    auto whole = co_await with_time_limit(reader.read_line(), generous_limit);
    EXPECT_EQ(whole, std::optional<LineRead>(line("partial")));
    auto status = co_await child.wait_for_exit(generous_limit);
    EXPECT_EQ(status, ExitCheck(std::optional<int>(0)));
  }());
}

// The longest line comes whole; one byte more is refused, and the reads go on after it.
TEST(LineReader, a_line_longer_than_allowed_is_refused_alone) {
  Runtime runtime;
  for (const std::size_t length : {LineReader::longest_line, LineReader::longest_line + 1}) {
    auto reads = runtime.block_on([](std::size_t count) -> Task<std::vector<LineRead>> {
      auto child = co_await start_test_child("write-long-line", std::to_string(count));
      auto reader = *child.take_output();
      auto result = co_await every_read(reader);
      co_await child.wait_for_exit();
      co_return result;
    }(length));
    const LineRead first = length > LineReader::longest_line ? too_long : line(std::string(length, 'x'));
    EXPECT_EQ(reads, (std::vector<LineRead>{first, line("next"), end_of_stream})) << length;
  }
}

// A child that never ends its line is refused once the line is too long, without waiting for an
// end that never comes and without holding its output.
TEST(LineReader, output_that_never_ends_a_line_is_refused) {
  Runtime runtime;
  runtime.block_on([]() -> Task<void> {
    auto child = co_await start_test_child("write-endlessly");
    {
      auto reader = *child.take_output();
      EXPECT_EQ(co_await with_time_limit(reader.read_line(), generous_limit), std::optional<LineRead>(too_long));
    }
    // The reader has gone, and with it the child's output.
    EXPECT_TRUE(co_await with_time_limit(child.wait_for_exit(), generous_limit));
  }());
}

// A competitor that has finished before the read gets its first turn.
Task<void> finished_at_once() { co_return; }

struct LostRaceCase {
  std::string name;
  bool line_already_buffered;  // else the line is still in the pipe when the race starts
  bool time_limit;             // race against an elapsed time limit rather than a finished task
};

class LineReaderLostRace : public ::testing::TestWithParam<LostRaceCase> {};

// Whoever wins, every line is read exactly once: by the race when the read won, else afterwards.
TEST_P(LineReaderLostRace, a_read_that_loses_a_race_keeps_its_line) {
  Runtime runtime;
  const auto& tested = GetParam();
  auto reads = runtime.block_on([](LostRaceCase race_case) -> Task<std::vector<LineRead>> {
    const std::string output = race_case.line_already_buffered ? "zero\nfirst\nsecond\n" : "first\nsecond\n";
    auto child = co_await start_test_child("write-hex", hex_of(output));
    co_await child.wait_for_exit();  // the whole output waits in the pipe
    auto reader = *child.take_output();
    if (race_case.line_already_buffered) {
      EXPECT_EQ(co_await reader.read_line(), line("zero"));
    }

    std::vector<LineRead> result;
    if (race_case.time_limit) {
      if (auto read = co_await with_time_limit(reader.read_line(), Clock::duration::zero())) result.push_back(*read);
    } else {
      auto outcome = co_await race(finished_at_once(), reader.read_line());
      if (outcome.index() == 1) result.push_back(std::get<1>(outcome));
    }
    for (auto rest : co_await every_read(reader)) result.push_back(rest);
    co_return result;
  }(tested));
  EXPECT_EQ(reads, (std::vector<LineRead>{line("first"), line("second"), end_of_stream}));
}

INSTANTIATE_TEST_SUITE_P(
    Races, LineReaderLostRace,
    ::testing::Values(LostRaceCase{"line_taken_from_the_buffer", true, false},
                      LostRaceCase{"line_still_in_the_pipe", false, false},
                      LostRaceCase{"buffered_line_against_an_elapsed_time_limit", true, true},
                      LostRaceCase{"piped_line_against_an_elapsed_time_limit", false, true}),
    [](const ::testing::TestParamInfo<LostRaceCase>& tested) { return tested.param.name; });

}  // namespace
}  // namespace velmora::runtime
