#include "velmora/desktop/mount/connection_commands.hpp"

#include <optional>
#include <utility>

#include "velmora/desktop/account/saved_session.hpp"
#include "velmora/desktop/account/service_requests.hpp"
#include "velmora/desktop/outcome.hpp"
#include "velmora/desktop/shell/links.hpp"
#include "velmora/desktop/shell/shell_integration.hpp"
#include "velmora/desktop/state/desktop_state.hpp"
#include "velmora/runtime/runtime.hpp"
#include "velmora/webview/app.hpp"
#include "velmora/win/files.hpp"
#include "velmora/win/paths.hpp"

namespace velmora::desktop {
namespace {

constexpr std::string_view home_page = "home";

// Whether the file can be queried; a failing query counts as absent.
bool file_exists(std::string_view folder, std::string_view name) {
  return win::file_info(win::join_path(folder, name)).has_value();
}

runtime::Task<CommandOutcome> write_settings_of(const Desktop& desktop, const Settings& settings) {
  co_return co_await runtime::spawn_blocking([&desktop, &settings] { return write_settings(desktop.data_dir, settings); });
}

// `initialize` from the saved sign-in on (steps 7 to 13).
runtime::Task<CommandOutcome> reconnect_saved_sign_in(const ConnectionCommandContext& context, const Desktop& desktop,
                                                      DesktopState& state) {
  // 7. The saved sign-in replaces the client; the settings are written.
  // Captures are references only: GCC 12 mishandles a by-value capture of the awaited temporary.
  const AccountOptions& options = state.account.options;
  auto loaded =
      co_await runtime::spawn_blocking([&desktop, &options] { return load_oauth_session(desktop.data_dir, options); });
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  state.account = std::move(*loaded);
  if (auto written = co_await write_settings_of(desktop, state.settings); !written) co_return written;

  // 8. From here on a failure leaves the last server for the background loop.
  const bool auto_mount_wanted = state.settings.auto_mount && !has_update_reboot_flag(desktop.arguments);
  if (auto_mount_wanted) state.reconnect.server = state.settings.last_server;

  // 9. The approved server.
  auto listed = co_await runtime::spawn_blocking([&account = state.account] { return list_servers(account); });
  if (!listed) co_return listed;

  // 10. The sign-in's server is the last server (in memory only).
  state.settings.last_server = std::nullopt;
  if (state.account.saved) state.settings.last_server = state.account.saved->selected;
  if (auto_mount_wanted) state.reconnect.server = state.settings.last_server;
  state.reconnect.last_verified = context.connection.clock();

  // 11. The start-up value once setup is complete; its failure skips the mount.
  if (state.settings.onboarding_complete) {
    const bool enabled = state.settings.start_with_windows;
    auto applied = co_await runtime::spawn_blocking([&context, &enabled] { return context.set_start_with_windows(enabled); });
    if (!applied) co_return applied;
  }

  // 12. The mount, without a second access check: the list was just read.
  if (auto_mount_wanted && state.settings.last_server) {
    const std::string id = *state.settings.last_server;
    if (auto connected = co_await connect_server(context.connection, desktop, state, id); !connected) {
      co_return connected;
    }
  }

  // 13. A fresh schedule.
  reset_reconnect(state.reconnect, context.connection.clock());
  co_return CommandOutcome{};
}

// `initialize`'s work once it has passed the guard and the once-per-process check (steps 4 to 13).
runtime::Task<CommandOutcome> initialize_connection(const ConnectionCommandContext& context, const Desktop& desktop,
                                                    DesktopState& state) {
  // 4. A running mount is never reloaded.
  if (state.mount) co_return CommandOutcome{};

  // 5, 6. Without a saved sign-in only the settings are written; an earlier version's session
  // asks the user to sign in again.
  if (!file_exists(desktop.data_dir, oauth_file_name)) {
    if (auto written = co_await write_settings_of(desktop, state.settings); !written) co_return written;
    if (file_exists(desktop.data_dir, legacy_session_file_name)) co_return failure(legacy_sign_in_text);
    co_return CommandOutcome{};
  }
  co_return co_await reconnect_saved_sign_in(context, desktop, state);
}

// The stop of `disconnect` and `logout`, with the mount program's stop limit.
runtime::Task<CommandOutcome> stop_running_mount(const ConnectionCommandContext& context, DesktopState& state) {
  co_return co_await stop_mount(state.mount, context.connection.limits.mount.stop);
}

// `logout` once the mount has stopped (steps 6 to 9): the session is given up. A failure here is
// answered at once.
runtime::Task<CommandOutcome> give_up_session(const Desktop& desktop, DesktopState& state) {
  co_return co_await runtime::spawn_blocking([&desktop, &state]() -> CommandOutcome {
    const std::string& data_dir = desktop.data_dir;
    if (auto queued = queue_revocation(state.account, data_dir); !queued) return queued;
    if (auto removed = remove_session_file(data_dir, oauth_file_name); !removed) return removed;
    if (auto removed = remove_legacy_session(data_dir); !removed) return removed;
    auto signed_out = new_account_client(state.account.options);
    if (!signed_out) return std::unexpected(std::move(signed_out.error()));
    state.account = std::move(*signed_out);
    return {};
  });
}

// The first failure among the outcomes, in the order given.
CommandOutcome first_failure(std::initializer_list<const CommandOutcome*> outcomes) {
  for (const auto* outcome : outcomes) {
    if (!*outcome) return *outcome;
  }
  return {};
}

}  // namespace

ConnectionCommandContext app_connection_command_context(const webview::App& app) {
  return ConnectionCommandContext{
      .connection = app_connection_context(app),
      .set_start_with_windows = [](bool enabled) { return set_start_with_windows(enabled); },
      .show_page = [app](std::string_view page) { show_main_window(app, page); },
  };
}

runtime::Task<CommandOutcome> initialize(const ConnectionCommandContext& context, Desktop& desktop, bool retry) {
  // 1 to 3. Once per process, unless the page asks again.
  auto state = co_await desktop.state.lock();
  if (auto running = ensure_running(desktop.stopping); !running) co_return running;
  if (state->initialized && !retry) co_return CommandOutcome{};
  state->initialized = true;

  auto outcome = co_await initialize_connection(context, desktop, *state);

  // 14. Page home, on success and on failure, unless the window is to stay hidden.
  if (!keeps_window_hidden(desktop.arguments)) context.show_page(home_page);

  // 15. A failure is shown as the connection message and retried after the back-off.
  if (!outcome) record_failure(state->reconnect, context.connection.clock(), outcome.error());
  co_return outcome;
}

runtime::Task<CommandOutcome> mount_server(const ConnectionCommandContext& context, Desktop& desktop,
                                           std::string_view server) {
  const std::string id(server);
  auto state = co_await desktop.state.lock();
  if (auto running = ensure_running(desktop.stopping); !running) co_return running;
  if (auto verified = co_await verify_access(context.connection, *state); !verified) co_return verified;
  co_return co_await connect_server(context.connection, desktop, *state, id);
}

runtime::Task<CommandOutcome> disconnect(const ConnectionCommandContext& context, Desktop& desktop) {
  // A pending sign-in is told to end before the mutex is waited for.
  cancel_browser_sign_in(desktop.sign_in);
  auto state = co_await desktop.state.lock();
  if (auto running = ensure_running(desktop.stopping); !running) co_return running;

  clear_reconnect_texts(state->reconnect);
  if (auto stopped = co_await stop_running_mount(context, *state); !stopped) co_return stopped;
  state->settings.last_server = std::nullopt;
  co_return co_await write_settings_of(desktop, state->settings);
}

runtime::Task<CommandOutcome> logout(const ConnectionCommandContext& context, Desktop& desktop) {
  // 1 to 3.
  cancel_browser_sign_in(desktop.sign_in);
  auto state = co_await desktop.state.lock();
  if (auto running = ensure_running(desktop.stopping); !running) co_return running;
  clear_reconnect_texts(state->reconnect);

  // 4, 5. A mount that did not stop keeps the user signed in.
  const CommandOutcome stopped = co_await stop_running_mount(context, *state);
  if (state->mount) co_return stopped;

  // 6 to 9.
  if (auto given_up = co_await give_up_session(desktop, *state); !given_up) co_return given_up;

  // 10 to 12 all run; the answer is the first failure of a fixed order.
  state->settings.last_server = std::nullopt;
  const CommandOutcome written = co_await write_settings_of(desktop, state->settings);
  const CommandOutcome start_up_removed =
      co_await runtime::spawn_blocking([&context] { return context.set_start_with_windows(false); });
  const CommandOutcome revoked = co_await runtime::spawn_blocking(
      [&desktop, &account = state->account] { return revoke_pending_tokens(account, desktop.data_dir); });
  co_return first_failure({&written, &start_up_removed, &stopped, &revoked});
}

runtime::Task<CommandOutcome> refresh_servers(const ConnectionCommandContext& context, Desktop& desktop) {
  auto state = co_await desktop.state.lock();
  co_return co_await verify_access(context.connection, *state);
}

runtime::Task<CommandOutcome> retry_revocations(Desktop& desktop) {
  auto state = co_await desktop.state.lock();
  co_return co_await runtime::spawn_blocking(
      [&desktop, &account = state->account] { return revoke_pending_tokens(account, desktop.data_dir); });
}

}  // namespace velmora::desktop
