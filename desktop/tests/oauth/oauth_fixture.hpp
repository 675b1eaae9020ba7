// What the sign-in tests share: a pending sign-in on a real loopback listener, and clients that
// talk to its callback server over real sockets while the server runs.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/desktop/oauth/callback_server.hpp"
#include "velmora/desktop/oauth/sign_in_request.hpp"
#include "velmora/http/form.hpp"
#include "velmora/runtime/notify.hpp"
#include "velmora/runtime/runtime.hpp"
#include "velmora/runtime/tcp.hpp"

namespace velmora::desktop::test {

using namespace std::chrono_literals;

inline constexpr std::string_view test_service_base = "https://service.test/oauth2";
inline constexpr std::string_view test_state = "the-state";
inline constexpr auto generous_limit = 20s;
// Long enough for the callback page to be built and written by a build with sanitizers on a busy
// machine; the tests of the time limit itself use short ones.
inline constexpr auto page_connection_limit = 10s;

// Owns the runtime the listener is bound to; declared before the pending sign-in, so it outlives it.
struct LoopbackRuntime {
  runtime::Runtime runtime;
};

inline PendingSignIn a_pending_sign_in(const runtime::Runtime& runtime) {
  auto callback = bind_callback_listener(runtime.executor());
  EXPECT_TRUE(callback);
  return PendingSignIn{std::move(callback->listener), std::move(callback->redirect_uri), std::string(43, 'v'),
                       std::string(test_state), std::string(test_service_base)};
}

inline runtime::TcpEndpoint endpoint_of(const PendingSignIn& pending) {
  return pending.listener.local_endpoint().value();
}

// A callback target with these query fields, form-encoded.
inline std::string callback_target(const std::vector<http::FormField>& fields) {
  return "/callback?" + http::form_encode(fields);
}

// The target a browser brings back for an approval.
inline std::string approved_target(std::string_view code = "the-code") {
  return callback_target(
      {{"code", std::string(code)}, {"state", std::string(test_state)}, {"iss", std::string(test_service_base)}});
}

inline std::string get_request(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html\r\n\r\n";
}

// One client connection of a session.
struct ClientStep {
  enum class Kind {
    send,           // sends the bytes, then reads the answer until the server closes
    send_then_end,  // sends the bytes and ends its side at once, then reads
    silent,         // sends nothing and reads until the server gives up on it
  };
  std::string bytes;
  Kind kind = Kind::send;
};

// What the clients read (none: the connection ended without an answer) and how the server ended
// (none: it was still waiting when the clients were done).
struct CallbackSession {
  std::vector<std::optional<std::string>> answers;
  std::optional<std::expected<CallbackOutcome, std::string>> outcome;
};

// The step must outlive the task.
inline runtime::Task<std::optional<std::string>> run_client_step(const runtime::TcpEndpoint& endpoint,
                                                                 const ClientStep& step) {
  auto stream = co_await runtime::TcpStream::connect(endpoint);
  EXPECT_TRUE(stream);
  if (!stream) co_return std::nullopt;
  if (!step.bytes.empty()) (void)co_await stream->write_all(step.bytes);
  if (step.kind == ClientStep::Kind::send_then_end) stream->shutdown_sending();
  std::string answer;
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    auto count = co_await stream->read_some(buffer);
    if (!count || *count == 0) break;
    answer.append(buffer.data(), *count);
  }
  if (answer.empty()) co_return std::nullopt;
  co_return answer;
}

struct ClientScript {
  std::vector<ClientStep> steps;
  runtime::TcpEndpoint endpoint;
  std::vector<std::optional<std::string>> answers;
  runtime::Notify done;
};

inline runtime::Task<void> run_client_script(std::shared_ptr<ClientScript> script) {
  for (const auto& step : script->steps) script->answers.push_back(co_await run_client_step(script->endpoint, step));
  script->done.notify_waiters();
}

enum class ServerEnd {
  on_a_match,  // a request matches: the server ends with its outcome
  never,       // no request matches: the server is still waiting when the clients are done
};

// Runs the callback server while the clients take their steps one after another.
inline runtime::Task<CallbackSession> serve_clients(PendingSignIn& pending, std::vector<ClientStep> steps,
                                                    runtime::Clock::duration connection_limit, ServerEnd end) {
  auto script = std::make_shared<ClientScript>();
  script->steps = std::move(steps);
  script->endpoint = endpoint_of(pending);
  auto clients_done = script->done.register_waiter();
  runtime::spawn(co_await runtime::current_executor(), run_client_script(script));

  CallbackSession session;
  if (end == ServerEnd::on_a_match) {
    auto served = co_await runtime::with_time_limit(serve_sign_in_callback(pending, connection_limit), generous_limit);
    if (served) session.outcome = std::move(*served);
    co_await runtime::with_time_limit(clients_done.wait(), generous_limit);
  } else {
    auto first = co_await runtime::with_time_limit(
        runtime::race(serve_sign_in_callback(pending, connection_limit), clients_done.wait()), generous_limit);
    if (first && first->index() == 0) session.outcome = std::move(std::get<0>(*first));
  }
  session.answers = script->answers;
  co_return session;
}

}  // namespace velmora::desktop::test
