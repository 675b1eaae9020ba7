// velmora_callback_benchmark: measures the loopback callback server on real loopback sockets,
// waited for as the login command waits for it (`select_sign_in` with a live sign-in slot).
//   1. Page: the time from the callback request's first byte sent to the answer's last byte
//      received (the page is about 1.4 MB), over a number of sign-ins, and the time to render it.
//   2. Flood: 1,000 hostile local clients connect at once (some close at once, the others send
//      junk of five kinds and close) with the real callback among them, placed first, in the
//      middle or last; the time until the real callback has been answered and accepted.
// Usage: velmora_callback_benchmark [rounds]   (build it with optimisation to measure)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "oauth_fixture.hpp"
#include "velmora/desktop/oauth/callback_page.hpp"
#include "velmora/desktop/oauth/sign_in_slot.hpp"

namespace velmora::desktop {
namespace {

using Clock = runtime::Clock;

constexpr int hostile_clients = 1000;
constexpr int default_rounds = 30;

double milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

// Processor time of the calling thread, which a machine shared with other work does not stretch.
double thread_cpu_milliseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

void print_spread(const char* what, std::vector<double> samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  auto at = [&](double share) {
    return samples[static_cast<std::size_t>(share * static_cast<double>(samples.size() - 1))];
  };
  std::printf("%-48s median %8.2f ms  p90 %8.2f ms  max %8.2f ms  (%zu runs)\n", what, at(0.5), at(0.9), samples.back(),
              samples.size());
}

// What the real client measured.
struct RealClient {
  std::optional<Clock::duration> request_to_last_byte;
  std::size_t answer_size = 0;
  runtime::Notify done;
};

// Sends the request, then reads until the declared length has arrived.
runtime::Task<void> timed_client(runtime::TcpEndpoint endpoint, std::string request,
                                 std::shared_ptr<RealClient> result) {
  auto stream = co_await runtime::TcpStream::connect(endpoint);
  // Taken before the write: on a busy machine this task may resume late after it, while the server
  // is already answering.
  const auto sent = Clock::now();
  if (stream && co_await stream->write_all(request)) {
    std::vector<char> buffer(256 * 1024);
    std::string answer;
    std::optional<std::size_t> expected_size;
    while (!expected_size || answer.size() < *expected_size) {
      auto count = co_await stream->read_some(buffer);
      if (!count || *count == 0) break;
      answer.append(buffer.data(), *count);
      const auto head_end = answer.find("\r\n\r\n");
      const auto length_at = answer.find("Content-Length: ");
      if (!expected_size && head_end != std::string::npos && length_at < head_end) {
        expected_size = head_end + 4 + std::stoul(answer.substr(length_at + 16));
      }
    }
    if (expected_size && answer.size() == *expected_size) result->request_to_last_byte = Clock::now() - sent;
    result->answer_size = answer.size();
  }
  result->done.notify_waiters();
}

// Kinds of hostile client: 0 closes at once; the others send junk and close.
constexpr int hostile_kinds = 6;

// A hostile client: closes at once, or sends junk of one of five kinds and closes.
runtime::Task<void> hostile_client(runtime::TcpEndpoint endpoint, int kind) {
  auto stream = co_await runtime::TcpStream::connect(endpoint);
  if (!stream) co_return;
  static const std::string junk[] = {
      std::string(3000, 'j'),                                         // no line end at all
      "JUNK / HTTP/1.1\r\nX: " + std::string(500, 'x') + "\r\n\r\n",  // another method: a 400 answer
      "GET /callback?\xff\xfe HTTP/1.1\r\n\r\n",                      // not UTF-8
      test::get_request(test::callback_target({{"code", "forged"}, {"state", "guessed"}, {"iss", "x"}})),  // a 400
      "GET /callback?code=half",                                      // a request cut short
  };
  if (kind > 0) (void)co_await stream->write_all(junk[kind - 1]);
}

// Where the real callback comes among the hostile clients.
enum class RealAt { first, middle, last };

struct SignInRun {
  bool accepted = false;
  Clock::duration until_accepted{};
  std::optional<Clock::duration> request_to_last_byte;
  std::size_t answer_size = 0;
};

// One sign-in's wait, with `hostile` hostile clients started around the real callback.
runtime::Task<SignInRun> run_sign_in(int hostile, RealAt real_at = RealAt::middle) {
  SignInSlot slot;
  auto guard = begin_browser_sign_in(slot);
  auto callback = bind_callback_listener(co_await runtime::current_executor());
  if (!guard || !callback) co_return SignInRun{};
  PendingSignIn pending{std::move(callback->listener), std::move(callback->redirect_uri), std::string(43, 'v'),
                        std::string(test::test_state), std::string(test::test_service_base)};
  const auto endpoint = test::endpoint_of(pending);
  const auto executor = co_await runtime::current_executor();
  auto real = std::make_shared<RealClient>();
  auto real_done = real->done.register_waiter();

  const int before = real_at == RealAt::first ? 0 : real_at == RealAt::middle ? hostile / 2 : hostile;
  const auto start = Clock::now();
  for (int index = 0; index < before; ++index) runtime::spawn(executor, hostile_client(endpoint, index % hostile_kinds));
  runtime::spawn(executor, timed_client(endpoint, test::get_request(test::approved_target("real")), real));
  for (int index = before; index < hostile; ++index) runtime::spawn(executor, hostile_client(endpoint, index % hostile_kinds));

  auto code = co_await select_sign_in(guard->cancel_receiver(), pending);
  SignInRun run;
  run.until_accepted = Clock::now() - start;
  run.accepted = code && *code == "real";
  co_await runtime::with_time_limit(real_done.wait(), test::generous_limit);
  run.request_to_last_byte = real->request_to_last_byte;
  run.answer_size = real->answer_size;
  co_return run;
}

}  // namespace
}  // namespace velmora::desktop

int main(int argc, char** argv) {
  using namespace velmora::desktop;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : default_rounds;
  velmora::runtime::Runtime runtime;

  std::vector<double> render;
  std::vector<double> render_cpu;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    const double cpu_start = thread_cpu_milliseconds();
    const auto page = render_callback_page(true);
    render_cpu.push_back(thread_cpu_milliseconds() - cpu_start);
    render.push_back(milliseconds(Clock::now() - start));
    if (round == 0) std::printf("callback page: %zu bytes\n", page.size());
  }
  print_spread("render the page", render);
  print_spread("render the page (processor time)", render_cpu);

  std::vector<double> request_to_last_byte;
  for (int round = 0; round < rounds; ++round) {
    auto run = runtime.block_on(run_sign_in(0));
    if (!run.accepted || !run.request_to_last_byte) {
      std::printf("round %d: the callback was not answered and accepted\n", round);
      return 1;
    }
    request_to_last_byte.push_back(milliseconds(*run.request_to_last_byte));
  }
  print_spread("callback request to its answer's last byte", request_to_last_byte);

  const std::pair<RealAt, const char*> placements[] = {
      {RealAt::first, "first"}, {RealAt::middle, "in the middle"}, {RealAt::last, "last"}};
  for (const auto& [real_at, where] : placements) {
    std::vector<double> flood_accepted;
    std::vector<double> flood_last_byte;
    for (int round = 0; round < std::max(1, rounds / 6); ++round) {
      auto run = runtime.block_on(run_sign_in(hostile_clients, real_at));
      if (!run.accepted || !run.request_to_last_byte) {
        std::printf("flood round %d (real callback %s): the real callback was not answered and accepted\n", round,
                    where);
        return 1;
      }
      flood_accepted.push_back(milliseconds(run.until_accepted));
      flood_last_byte.push_back(milliseconds(*run.request_to_last_byte));
    }
    const std::string label = std::string("1,000 hostile, real ") + where;
    print_spread((label + ": start to accepted").c_str(), flood_accepted);
    print_spread((label + ": request to last byte").c_str(), flood_last_byte);
  }
  return 0;
}
