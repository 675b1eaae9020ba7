// The loopback callback server: listens on 127.0.0.1, serves one connection at a time, answers
// the browser's redirect that carries this sign-in's answer with the callback page and hands its
// code or refusal on; anything else gets a short refusal and the server keeps waiting. The wait
// is bounded and can be cancelled through the sign-in slot.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/desktop/oauth/sign_in_request.hpp"
#include "velmora/runtime/task.hpp"
#include "velmora/runtime/tcp.hpp"
#include "velmora/runtime/watch_cell.hpp"

namespace velmora::desktop {

// The whole wait for the browser's redirect.
inline constexpr std::chrono::seconds sign_in_wait_limit{600};
// One connection, from its acceptance to the end of its answer.
inline constexpr std::chrono::seconds callback_connection_limit{2};
// A request is read in pieces of this size until its header block ends or this much has arrived.
inline constexpr std::size_t callback_read_piece = 1024;
inline constexpr std::size_t callback_request_limit = 8192;

struct CallbackLimits {
  runtime::Clock::duration wait = sign_in_wait_limit;
  runtime::Clock::duration connection = callback_connection_limit;
};

// The result of matching one request target against the pending sign-in.
struct CallbackOutcome {
  enum class Kind {
    code,     // `text` is the authorization code (not empty)
    error,    // `text` is the sentence for the user
    ignored,  // the request is not the answer to this sign-in
  };
  Kind kind = Kind::ignored;
  std::string text{};

  bool operator==(const CallbackOutcome&) const = default;
};

struct CallbackListener {
  runtime::TcpListener listener;
  std::string redirect_uri;  // "http://127.0.0.1:<port>/callback"
};

// A listener on a system-chosen port of 127.0.0.1 and its redirect address: "Cannot open the local
// sign-in callback." or "Cannot read the callback address." when that fails.
std::expected<CallbackListener, std::string> bind_callback_listener(const runtime::Executor& executor);

// Waits for the first of: a cancel ("Sign-in cancelled."), the end of the wait limit ("Sign-in
// timed out. Please try again."), or the server's end (its failure, the refusal's sentence, or the
// code, which is the result). The listener stays open; the pending sign-in owns it.
runtime::Task<std::expected<std::string, std::string>> select_sign_in(runtime::WatchReceiver<bool>& cancel,
                                                                      PendingSignIn& pending,
                                                                      CallbackLimits limits = {});

// Accepts and serves connections one by one until a request matches (a `code` or `error`
// outcome, after its 200 answer); "The sign-in callback closed." when accepting fails.
runtime::Task<std::expected<CallbackOutcome, std::string>> serve_sign_in_callback(
    PendingSignIn& pending, runtime::Clock::duration connection_limit = callback_connection_limit);

// Matches the bytes read from one connection (the request line and as much of the header block as
// arrived): none when the connection is dropped without an answer (the bytes are not UTF-8, or a
// GET names no target), an `ignored` outcome when it gets the refusal, else its target's outcome.
std::optional<CallbackOutcome> match_callback_request(const PendingSignIn& pending, std::string_view request);

// Matches a request target ("/callback?code=...&state=...&iss=...") against the pending sign-in.
CallbackOutcome parse_callback(const PendingSignIn& pending, std::string_view target);

}  // namespace velmora::desktop
