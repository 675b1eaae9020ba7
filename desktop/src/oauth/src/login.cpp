#include "velmora/desktop/oauth/login.hpp"

#include <optional>
#include <utility>

#include "velmora/desktop/account/saved_session.hpp"
#include "velmora/desktop/account/service_requests.hpp"
#include "velmora/desktop/account/tokens.hpp"
#include "velmora/desktop/oauth/browser_sign_in.hpp"
#include "velmora/desktop/oauth/sign_in_slot.hpp"
#include "velmora/desktop/outcome.hpp"
#include "velmora/desktop/state/desktop_state.hpp"
#include "velmora/runtime/runtime.hpp"

namespace velmora::desktop {
namespace {

constexpr std::string_view busy_text = "Please wait for the current operation to finish.";
constexpr std::string_view cancelled_text = "Sign-in cancelled.";
constexpr std::string_view exchange_unconfirmed_text =
    "Sign-in exchange could not be confirmed. Please start a new sign-in.";
constexpr std::string_view exchange_refused_text = "Ferrowind did not complete sign-in. Please start a new sign-in.";
constexpr std::string_view no_server_text = "No server was selected.";

using Outcome = std::expected<void, std::string>;

bool is_success(int status) { return status >= 200 && status <= 299; }

// What the code exchange hands to the commit: the new client, and the first failure of the
// exchange, the listing and the credentials, which is reported only once the mutex is held.
struct PreparedSignIn {
  AccountClient client;
  Outcome result;
};

// The authorization code for tokens. The answer is trusted only when it is a 2xx whose token passes
// the client's checks; the new client then holds the session in memory (it has no folder yet).
Outcome exchange_code(AccountClient& client, const AuthorizedSignIn& authorized, bool read_only) {
  const http::Request request{
      .method = http::Method::post,
      .url = token_url(client.base),
      .headers = {},
      .form = {{"grant_type", "authorization_code"},
               {"client_id", std::string(oauth_client_id)},
               {"code", authorized.code},
               {"redirect_uri", authorized.pending.redirect_uri},
               {"code_verifier", authorized.pending.code_verifier}},
      .time_limit = std::nullopt,
  };
  auto response = client.http_client.send(request);
  if (!response) return failure(exchange_unconfirmed_text);
  if (!is_success(response->status())) return failure(exchange_refused_text);

  auto token = read_token_response(client, *response);
  if (!token) return std::unexpected(std::move(token.error()));
  return accept_token_response(client, *token, read_only);
}

// The code exchange and the server listing; the listener closes when `authorized` is dropped after
// them, then the credentials of the approved server are fetched.
runtime::Task<Outcome> prepare_session(AccountClient& client, std::optional<AuthorizedSignIn>& authorized,
                                       bool read_only) {
  auto listed = co_await runtime::spawn_blocking([&client, &authorized, read_only]() -> Outcome {
    if (auto exchanged = exchange_code(client, *authorized, read_only); !exchanged) return exchanged;
    return list_servers(client);
  });
  authorized.reset();
  if (!listed) co_return listed;

  if (!client.saved) co_return failure(no_server_text);
  const std::string selected = client.saved->selected;
  auto fetched = co_await runtime::spawn_blocking(
      [&client, &selected, read_only] { return fetch_credentials(client, selected, read_only); });
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  co_return Outcome{};
}

bool sign_in_ended(const Desktop& desktop, const SignInGuard& guard) {
  return guard.cancel_requested() || desktop.stopping.load() || desktop.exiting.load();
}

// The commit under the `Desktop` mutex, up to the revocation: the running mount stopped, the new
// session written and swapped in (the previous client then sits in `prepared`), the settings and
// the reconnect state updated, and the approved server mounted when a drive was mounted before.
runtime::Task<Outcome> switch_session(const LoginContext& context, const Desktop& desktop, DesktopState& state,
                                      const SignInGuard& guard, PreparedSignIn& prepared, bool read_only) {
  if (!prepared.result) co_return prepared.result;
  if (sign_in_ended(desktop, guard)) co_return failure(cancelled_text);

  const bool had_mount = state.mount.has_value();
  if (auto stopped = co_await stop_mount(state.mount, context.connection.limits.mount.stop); !stopped) {
    co_return stopped;
  }
  if (guard.cancel_requested()) co_return failure(cancelled_text);

  auto& client = prepared.client;
  const std::string& data_dir = desktop.data_dir;
  if (auto written = co_await runtime::spawn_blocking([&client, &data_dir] { return set_session_dir(client, data_dir); });
      !written) {
    co_return written;
  }

  std::swap(state.account, prepared.client);
  clear_reconnect_texts(state.reconnect);
  state.settings.read_only = read_only;
  state.settings.last_server =
      state.account.saved ? std::optional<std::string>(state.account.saved->selected) : std::nullopt;
  const Instant now = context.connection.clock();
  state.reconnect.last_verified = now;
  reset_reconnect(state.reconnect, now);

  const Settings& settings = state.settings;
  auto saved = co_await runtime::spawn_blocking([&data_dir, &settings]() -> Outcome {
    if (auto removed = remove_legacy_session(data_dir); !removed) return removed;
    return write_settings(data_dir, settings);
  });
  if (!saved) co_return saved;

  if (!had_mount) co_return Outcome{};
  co_return co_await connect_server(context.connection, desktop, state, *state.settings.last_server);
}

// Phase C: waits for the `Desktop` mutex (not cancellable), commits, then queues the left-over
// client's refresh token and tries every queued revocation once before releasing the mutex.
runtime::Task<Outcome> commit_session(const LoginContext& context, Desktop& desktop, const SignInGuard& guard,
                                      PreparedSignIn& prepared, bool read_only) {
  auto state = co_await desktop.state.lock();
  Outcome result = co_await switch_session(context, desktop, *state, guard, prepared, read_only);

  const std::string& data_dir = desktop.data_dir;
  const AccountClient& left_over = prepared.client;
  auto queued =
      co_await runtime::spawn_blocking([&left_over, &data_dir] { return queue_revocation(left_over, data_dir); });
  if (queued) {
    const AccountClient& current = state->account;
    co_await runtime::spawn_blocking([&current, &data_dir] { (void)revoke_pending_tokens(current, data_dir); });
  } else if (result) {
    result = std::unexpected(std::move(queued.error()));
  }
  state.unlock();
  co_return result;
}

}  // namespace

LoginContext app_login_context(const webview::App& app) {
  return LoginContext{.connection = app_connection_context(app), .account = account_options(), .callback = {}};
}

// GCC 12 at -O2 inlines the allocation of this coroutine's frame (Asio's awaitable_frame_base::
// operator new, which ends in aligned_alloc) but not its release where setting the frame up throws
// (the same class's operator delete, which ends in free or keeps the block for reuse), and then
// reports the two as mismatched. They are one class's own pair, and they match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
runtime::Task<std::expected<void, std::string>> login(const LoginContext& context, Desktop& desktop, bool read_only) {
  // Phase A, the browser request.
  if (desktop.stopping.load() || desktop.exiting.load()) co_return failure(busy_text);
  auto guard = begin_browser_sign_in(desktop.sign_in);
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  auto browser =
      co_await run_browser_sign_in(*guard, service_base(context.account.service_host), read_only, context.callback);
  if (!browser) co_return std::unexpected(std::move(browser.error()));
  std::optional<AuthorizedSignIn> authorized(std::move(*browser));

  // Phase B, the code exchange, with no lock held.
  auto client = new_account_client(context.account);
  if (!client) co_return std::unexpected(std::move(client.error()));
  PreparedSignIn prepared{std::move(*client), Outcome{}};
  prepared.result = co_await prepare_session(prepared.client, authorized, read_only);

  // Phase C, the commit; the guard ends after the mutex has been released.
  co_return co_await commit_session(context, desktop, *guard, prepared, read_only);
}
#pragma GCC diagnostic pop

}  // namespace velmora::desktop
