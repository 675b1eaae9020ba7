// What a browser, or any local program, sends to the sign-in's loopback callback: the input is the
// bytes read from one connection, and the same bytes as a request target. Bytes that are not UTF-8
// get no answer, only a GET of the callback path is matched, a code is never empty and a refusal
// reaches the user only as one of its two sentences.
#include <string>

#include "fuzz_check.hpp"
#include "velmora/desktop/oauth/callback_server.hpp"
#include "velmora/runtime/runtime.hpp"
#include "velmora/text/utf8.hpp"

using velmora::fuzz::expect;
namespace desktop = velmora::desktop;
namespace runtime = velmora::runtime;
using Kind = desktop::CallbackOutcome::Kind;

namespace {

// The sign-in the requests are matched against; its listener is never accepted on.
const desktop::PendingSignIn& pending_sign_in() {
  static const runtime::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  static const desktop::PendingSignIn pending = [] {
    auto callback = desktop::bind_callback_listener(runtime.executor());
    if (!callback) std::abort();
    return desktop::PendingSignIn{std::move(callback->listener), std::move(callback->redirect_uri),
                                  std::string(43, 'v'), "the-state", "https://service.test/oauth2"};
  }();
  return pending;
}

void check_outcome(const desktop::CallbackOutcome& outcome) {
  if (outcome.kind == Kind::code) expect(!outcome.text.empty(), "a code is never empty");
  if (outcome.kind == Kind::error) {
    expect(outcome.text == "Sign-in was cancelled or access was not approved." ||
               outcome.text == "Ferrowind could not authorize this connection. Please try again.",
           "a refusal reaches the user as one of its sentences");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& pending = pending_sign_in();
  const auto request = velmora::fuzz::input_text(data, size);

  const auto outcome = desktop::match_callback_request(pending, request);
  if (!velmora::text::is_valid_utf8(request)) expect(!outcome, "bytes that are not UTF-8 get no answer");
  if (outcome) {
    check_outcome(*outcome);
    if (outcome->kind != Kind::ignored) {
      const auto line = request.substr(0, request.find('\n'));
      expect(line.find("GET") != std::string_view::npos && line.find("/callback?") != std::string_view::npos,
             "only a GET of the callback path is matched");
    }
  }

  // The target alone, as the request line carries it.
  const auto target = desktop::parse_callback(pending, request);
  check_outcome(target);
  if (target.kind != Kind::ignored) {
    expect(request.starts_with("/callback?"), "only the callback path is matched");
    expect(request.find('#') == std::string_view::npos, "a target with a fragment is not matched");
  }
  return 0;
}
