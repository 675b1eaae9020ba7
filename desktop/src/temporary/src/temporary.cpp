#include "velmora/desktop/temporary/temporary.hpp"

#include <algorithm>
#include <utility>

#include "velmora/desktop/build_settings.hpp"
#include "velmora/desktop/mount/mount.hpp"
#include "velmora/desktop/outcome.hpp"
#include "velmora/desktop/settings/cache_rules.hpp"
#include "velmora/desktop/state/desktop_state.hpp"
#include "velmora/desktop/temporary/temporary_cleanup.hpp"
#include "velmora/runtime/runtime.hpp"
#include "velmora/text/utf8.hpp"
#include "velmora/webview/app.hpp"

namespace velmora::desktop {
namespace {

constexpr std::string_view product_folder_name = "Ferrowind Mount";  // the per-user folder, as for updates
constexpr std::string_view sessions_folder_name = "Sessions";
constexpr std::string_view cache_sessions_folder_name = ".staff-sessions";
constexpr std::string_view start_failed_text = "Cannot start the temporary mount helper.";
constexpr std::string_view error_event = "error";

// Names the session root, never the program's own message, which could carry anything.
std::string needs_attention_text(std::string_view root) {
  return "Temporary session needs attention. Check the server address and access. Unfinished edits are kept in " +
         text::to_valid_utf8(root) + ".";
}

void add_root(SessionRoots& roots, std::string root) {
  std::scoped_lock lock(roots.mutex);
  roots.folders.insert(std::move(root));
}

// Steps 1 to 13 of opening a session: nothing, or the sentence that the caller shows once both
// locks are released.
runtime::Task<std::expected<void, std::string>> start_temporary_session(Desktop& desktop, Sessions& sessions,
                                                                         const std::string& link,
                                                                         const win::Environment& environment) {
  // 1 to 3. The settings in force must hold; the root is in the cache folder of this moment.
  auto state = co_await desktop.state.lock();
  if (auto valid = validate_settings(state->settings); !valid) co_return failure(valid.error());
  const std::string root = session_root_in(state->settings.cache_directory);

  // 4, 5. Sessions that have ended still count until the watcher has dropped them.
  auto children = co_await sessions.children.lock();
  if (auto running = ensure_running(desktop.stopping); !running) co_return failure(running.error());
  if (children->size() >= temporary_session_limit) co_return failure(session_limit_text);

  // 6, 7. The link goes into the program's environment only.
  auto program = mount_program_path(environment);
  if (!program) co_return failure(program.error());
  const auto command = temporary_session_command(*program, link, root);

  // 8. Before the start, so that what a failed start leaves is swept too.
  add_root(sessions.roots, root);

  // 9, 10. No readiness wait: the session is open once its program runs.
  const auto executor = co_await runtime::current_executor();
  auto child = launch_mount_program(executor, command);
  if (!child) co_return failure(start_failed_text);
  if (auto output = child->take_output()) {
    runtime::spawn(executor, read_temporary_events(sessions.show_message, std::move(*output), root));
  }

  // 11, 12. The first running session brings the close item.
  if (children->empty()) (void)sessions.menu.append(sessions.close_item);
  children->push_back(std::move(*child));
  co_return std::expected<void, std::string>{};
}

// A failed sweep is reported in a message box titled "Ferrowind Mount"; what is left is not.
void report_sweep_failure(const Sessions& sessions, const std::expected<bool, std::string>& swept) {
  if (!swept) sessions.show_message({std::string(product_name), swept.error(), webview::MessageKind::info});
}

// The sweep walks folders; a task runs it on the blocking pool.
runtime::Task<std::expected<bool, std::string>> sweep_off_the_workers(Sessions& sessions) {
  co_return co_await runtime::spawn_blocking([&sessions] { return sweep_temporary_sessions(sessions); });
}

// One round of the watcher.
runtime::Task<void> look_for_ended_sessions(Sessions& sessions) {
  auto children = co_await sessions.children.lock();
  const bool had_sessions = !children->empty();
  prune_exited_helpers(*children);
  if (!had_sessions || !children->empty()) co_return;
  (void)sessions.menu.remove(close_temporary_item_id);
  report_sweep_failure(sessions, co_await sweep_off_the_workers(sessions));
}

}  // namespace

ShowMessage message_boxes_of(const webview::App& app) {
  // A weak hold: `Sessions` lives in the application's own state store.
  return [core = std::weak_ptr(app.core())](webview::MessageDialog dialog) {
    if (auto alive = core.lock()) webview::App(std::move(alive)).show_message(std::move(dialog));
  };
}

std::string session_root_in(std::string_view cache_directory) {
  return win::join_path(cache_directory, cache_sessions_folder_name);
}

std::expected<std::shared_ptr<Sessions>, std::string> init_temporary_sessions(
    ShowMessage show_message, webview::TrayMenu menu, std::string_view cache_directory,
    const win::Environment& environment) {
  const auto local_app_data = win::local_app_data_variable(environment);
  if (!local_app_data) return failure(sessions_unavailable_text);
  std::set<std::string, win::PathLess> roots{
      win::join_path(win::join_path(*local_app_data, product_folder_name), sessions_folder_name),
      session_root_in(cache_directory)};
  auto sessions = std::make_shared<Sessions>(std::move(menu), std::move(show_message), std::move(roots));
  report_sweep_failure(*sessions, sweep_temporary_sessions(*sessions));
  return sessions;
}

runtime::Task<void> open_temporary_session(Desktop& desktop, Sessions& sessions, std::string link,
                                           const win::Environment& environment) {
  auto opened = co_await start_temporary_session(desktop, sessions, link, environment);
  // 14. Shown after both locks were released.
  if (!opened) {
    sessions.show_message({std::string(temporary_session_title), std::move(opened.error()), webview::MessageKind::info});
  }
}

runtime::Task<void> open_temporary_session(webview::App app, std::string link) {
  const auto desktop = app.state<Desktop>();
  const auto sessions = app.state<Sessions>();
  if (!desktop || !sessions) co_return;
  co_await open_temporary_session(*desktop, *sessions, std::move(link), win::Environment::process());
}

runtime::Task<void> read_temporary_events(ShowMessage show_message, runtime::LineReader output, std::string root) {
  bool reported = false;
  for (;;) {
    auto line = co_await read_event_line(output);
    if (!line) co_return;
    if (reported) continue;  // read on, so that the program's output never fills up
    const auto event = parse_helper_event(*line);
    if (!event || event->event != error_event) continue;
    reported = true;
    show_message({std::string(temporary_session_title), needs_attention_text(root), webview::MessageKind::info});
  }
}

runtime::Task<void> watch_temporary_sessions(std::shared_ptr<Sessions> sessions, runtime::Clock::duration period) {
  for (;;) {
    co_await runtime::sleep_for(period);
    co_await look_for_ended_sessions(*sessions);
  }
}

void prune_exited_helpers(std::vector<runtime::Child>& children) {
  std::erase_if(children, [](runtime::Child& child) {
    const auto status = child.check_exit();
    return status && status->has_value();
  });
}

// GCC 12 warns falsely on moving a std::expected that holds a value, as for std::optional (GCC bug 80635).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
runtime::Task<std::expected<SessionsStopped, std::string>> stop_temporary_sessions(Sessions& sessions,
                                                                                   runtime::Clock::duration limit) {
  auto children = co_await sessions.children.lock();
  // Every session hears the line before any wait begins, so they all finish at once.
  for (auto& child : *children) child.write_line_and_close_input(stop_control_line);
  for (auto& child : *children) {
    const auto ended = co_await child.wait_for_exit(limit);
    if (!ended) co_return failure(session_unchecked_text);
    if (!ended->has_value()) co_return failure(session_still_stopping_text);
  }
  children->clear();
  (void)sessions.menu.remove(close_temporary_item_id);
  auto swept = co_await sweep_off_the_workers(sessions);
  co_return SessionsStopped{std::move(swept)};
}
#pragma GCC diagnostic pop

std::expected<bool, std::string> sweep_temporary_sessions(Sessions& sessions) {
  std::scoped_lock lock(sessions.roots.mutex);
  bool left_behind = false;
  for (const auto& root : sessions.roots.folders) {
    auto cleaned = cleanup_stale_temporary_sessions(root);
    if (!cleaned) return failure(cleaned.error());
    left_behind = left_behind || *cleaned;
  }
  return left_behind;
}

}  // namespace velmora::desktop
