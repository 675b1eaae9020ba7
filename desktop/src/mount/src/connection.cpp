#include "velmora/desktop/mount/connection.hpp"

#include <utility>

#include "velmora/desktop/account/server_rules.hpp"
#include "velmora/desktop/account/service_requests.hpp"
#include "velmora/desktop/outcome.hpp"
#include "velmora/desktop/settings/cache_rules.hpp"
#include "velmora/desktop/state/desktop_state.hpp"
#include "velmora/runtime/runtime.hpp"
#include "velmora/webview/app.hpp"

namespace velmora::desktop {
namespace {

constexpr std::string_view unsaved_edits_text =
    "Unsaved edits remain in this server's cache. Recover them before reconnecting.";
constexpr std::string_view locate_program_failed_text = "Cannot locate the mount helper.";
constexpr std::string_view access_unconfirmed_text =
    "Cannot verify account access right now; retrying in the background.";
constexpr std::string_view access_changed_text = "Access to the mounted server changed. Select a server again.";
constexpr std::string_view disconnected_suffix = " The drive is disconnected; unfinished edits remain in its cache.";
constexpr std::string_view forced_stop_failed_text = "Could not stop the helper after app access was revoked.";
constexpr std::string_view forced_stop_unconfirmed_text = "Cannot confirm the revoked mount stopped.";
constexpr std::string_view forced_stop_pending_text = "The revoked mount is still stopping.";

using Outcome = std::expected<void, std::string>;

// The recovery check before a server's cache is mounted again.
Outcome check_server_cache(const Settings& settings, std::string_view id) {
  auto unsaved = has_recovery_files(server_cache_folder(settings.cache_directory, id));
  if (!unsaved) return std::unexpected(std::move(unsaved.error()));
  if (*unsaved) return failure(unsaved_edits_text);
  return {};
}

// Whether the last server list holds the mounted server under the same id and host.
bool still_listed(const AccountClient& account, const Server& mounted) {
  const auto listed = account.servers.find(mounted.id);
  return listed != account.servers.end() && listed->second.id == mounted.id && listed->second.host == mounted.host;
}

// The session can no longer refresh: there is none, or a refresh may already have used its token.
bool session_is_unusable(const AccountClient& account) {
  return !account.saved || account.saved->refresh_in_flight;
}

// Closes the input of a mount whose access was withdrawn, gives it a short while to end, then
// terminates it; the record is dropped only once the program has ended. The wait after the
// termination is bounded too: a program that outlives it is "still stopping", and the round goes on.
runtime::Task<Outcome> force_stop(const ConnectionContext& context, std::optional<ActiveMount>& mount) {
  if (!mount) co_return Outcome{};
  runtime::Child& child = mount->child;
  child.close_input();
  auto waited = co_await child.wait_for_exit(context.limits.forced_stop);
  if (waited && !*waited) {
    if (!context.terminate(child)) co_return failure(forced_stop_failed_text);
    if (!co_await child.wait_for_exit(context.limits.terminated_exit)) co_return failure(forced_stop_failed_text);
  }
  auto exit = child.check_exit();
  if (!exit) co_return failure(forced_stop_unconfirmed_text);
  if (!*exit) co_return failure(forced_stop_pending_text);
  mount.reset();
  co_return Outcome{};
}

// A due round's work: the access check, the mount program's state, and a remount when nothing
// runs and a server is remembered.
runtime::Task<Outcome> connection_round(const ConnectionContext& context, const Desktop& desktop,
                                        DesktopState& state) {
  if (auto verified = co_await verify_access(context, state); !verified) co_return verified;

  if (state.mount) {
    if (auto checked = drop_exited_mount(state.mount); !checked) co_return checked;
    if (state.mount) co_return Outcome{};
  }

  if (!state.reconnect.server) co_return Outcome{};
  const std::string id = *state.reconnect.server;
  if (auto cache = check_server_cache(state.settings, id); !cache) co_return cache;
  co_return co_await connect_server(context, desktop, state, id);
}

// A round is due once `initialize` has run, its time has come, nothing is stopping, and there is a
// usable sign-in or a running mount to look after.
bool round_is_due(const Desktop& desktop, const DesktopState& state, Instant now) {
  return !desktop.stopping.load() && state.initialized && now >= state.reconnect.next_attempt &&
         (!session_is_unusable(state.account) || state.mount.has_value());
}

void send_connection_state(const ConnectionEvents& events) {
  try {
    if (events.connection_state) events.connection_state();
  } catch (...) {
    // A failure to tell the page changes nothing here.
  }
}

}  // namespace

ConnectionContext app_connection_context(const webview::App& app) {
  ConnectionContext context;
  context.events.mount_error = [app](const std::string& sentence) { (void)app.emit(mount_error_event, sentence); };
  context.events.connection_state = [app] { (void)app.emit(connection_state_event, nullptr); };
  return context;
}

// GCC 12 at -O2 inlines the allocation of this coroutine's frame (Asio's awaitable_frame_base::
// operator new, which ends in aligned_alloc) but not its release where setting the frame up throws
// (the same class's operator delete, which ends in free or keeps the block for reuse), and then
// reports the two as mismatched. They are one class's own pair, and they match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
runtime::Task<std::expected<void, std::string>> connect_server(const ConnectionContext& context, const Desktop& desktop,
                                                               DesktopState& state, std::string_view requested_id) {
  const std::string id(requested_id);
  const std::string_view suffix = state.account.options.server_host_suffix;

  // 1. Stop guard.
  if (auto running = ensure_running(desktop.stopping); !running) co_return running;

  // 2. Credentials for the mode the settings ask for.
  const bool read_only = state.settings.read_only;
  auto server = co_await runtime::spawn_blocking(
      [&account = state.account, &id, read_only] { return fetch_credentials(account, id, read_only); });
  if (!server) co_return std::unexpected(std::move(server.error()));

  // 3. The host is checked before the running mount is touched.
  if (auto address = server_address(*server, suffix); !address) co_return std::unexpected(std::move(address.error()));

  // 4. The running mount stops; a stop that times out keeps it.
  if (auto stopped = co_await stop_mount(state.mount, context.limits.mount.stop); !stopped) co_return stopped;

  // 5, 6. The cache: moved from its earlier name, free of unsaved edits.
  if (auto migrated = migrate_server_cache(state.settings.cache_directory, *server, suffix); !migrated) {
    co_return migrated;
  }
  if (auto cache = check_server_cache(state.settings, id); !cache) co_return cache;

  // 7, 8. The program, then the stop guard again before anything starts.
  auto program = mount_program_path(context.environment);
  if (!program) co_return failure(locate_program_failed_text);
  if (auto running = ensure_running(desktop.stopping); !running) co_return running;

  // 9. From here on a failure leaves the server for the loop to retry.
  state.reconnect.server = id;

  // 10 to 12. Settings, address, start.
  const Settings& settings = state.settings;
  if (auto valid = co_await runtime::spawn_blocking([&settings] { return validate_settings(settings); }); !valid) {
    co_return valid;
  }
  auto address = server_address(*server, suffix);
  if (!address) co_return std::unexpected(std::move(address.error()));
  auto mount =
      co_await start_mount(context.events.mount_error, *program, *address, *server, settings, context.limits.mount);
  if (!mount) co_return std::unexpected(std::move(mount.error()));

  // 13, 14. Record the mount, then the last server.
  state.mount = std::move(*mount);
  state.settings.last_server = id;
  auto written =
      co_await runtime::spawn_blocking([&desktop, &settings] { return write_settings(desktop.data_dir, settings); });
  if (!written) co_return written;

  // 15. A fresh schedule.
  state.reconnect.server = id;
  reset_reconnect(state.reconnect, context.clock());
  co_return Outcome{};
}
#pragma GCC diagnostic pop

runtime::Task<std::expected<void, std::string>> verify_access(const ConnectionContext& context, DesktopState& state) {
  // 1, 2. The list; a good one is remembered.
  auto listed = co_await runtime::spawn_blocking([&account = state.account] { return list_servers(account); });
  const Instant now = context.clock();
  if (listed) state.reconnect.last_verified = now;

  // 3 to 5. Whether the mount may stay.
  bool access_changed = state.mount && !still_listed(state.account, state.mount->server);
  if (!access_changed) {
    if (listed) co_return Outcome{};
    const auto& verified = state.reconnect.last_verified;
    if (session_is_unusable(state.account)) {
      access_changed = true;
    } else if (verified && (*verified > now || now - *verified < access_grace)) {
      co_return failure(access_unconfirmed_text);
    }
  }

  // 6. Changed access: nothing is remounted until the user connects again.
  if (access_changed) clear_reconnect_texts(state.reconnect);

  // 7. The forced stop.
  if (auto stopped = co_await force_stop(context, state.mount); !stopped) co_return stopped;

  // 8. The sentence says the drive is gone.
  const std::string base = listed ? std::string(access_changed_text) : std::move(listed.error());
  co_return std::unexpected(base + std::string(disconnected_suffix));
}

runtime::Task<bool> run_connection_round(const ConnectionContext& context, Desktop& desktop) {
  auto state = co_await desktop.state.lock();
  if (!round_is_due(desktop, *state, context.clock())) co_return false;

  auto outcome = co_await connection_round(context, desktop, *state);
  const Instant now = context.clock();
  if (outcome) {
    reset_reconnect(state->reconnect, now);
  } else {
    record_failure(state->reconnect, now, std::move(outcome.error()));
  }
  state.unlock();
  send_connection_state(context.events);
  co_return true;
}

runtime::Task<void> connection_loop(ConnectionContext context, std::shared_ptr<Desktop> desktop) {
  for (;;) {
    co_await runtime::sleep_for(context.limits.tick);
    if (desktop->exiting.load()) co_return;
    if (desktop->stopping.load()) continue;
    try {
      co_await run_connection_round(context, *desktop);
    } catch (...) {
      // Whatever ended the round, only the round is lost: the loop keeps its schedule and tries
      // again at the next tick.
    }
  }
}

}  // namespace velmora::desktop
