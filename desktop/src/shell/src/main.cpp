#include "main.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "velmora/desktop/build_settings.hpp"
#include "velmora/desktop/mount/connection.hpp"
#include "velmora/desktop/shell/commands.hpp"
#include "velmora/desktop/shell/config.hpp"
#include "velmora/desktop/shell/exit.hpp"
#include "velmora/desktop/state/desktop_state.hpp"
#include "velmora/desktop/temporary/temporary.hpp"
#include "velmora/desktop/updates/update_checks.hpp"
#include "velmora/runtime/runtime.hpp"
#include "velmora/runtime/thread_with_stack.hpp"
#include "velmora/text/utf8.hpp"
#include "velmora/webview/app.hpp"
#include "velmora/webview/dialogs.hpp"
#include "velmora/win/environment.hpp"
#include "velmora/win/paths.hpp"
#include "velmora/win/processes.hpp"

namespace velmora::desktop {
namespace {

constexpr int installer_message_exit_code = 0;
// Building the context or the application failed; the same code as a failed setup hook.
constexpr int start_failure_exit_code = 101;
static_assert(start_failure_exit_code == webview::setup_failure_exit_code);

constexpr std::string_view setup_complete_text =
    "Setup is complete. Open Ferrowind Mount from the Start menu to get connected.";
constexpr std::string_view data_folder_unknown_text = "Cannot locate the local application data folder.";
constexpr std::string_view missing_icon_text = "Missing application icon";
constexpr std::string_view context_failed_text = "The application context could not be created.";
constexpr std::string_view thread_failed_text = "unable to create thread with 8MiB stack";
constexpr std::string_view could_not_start_text = "Could not start Ferrowind Mount";

constexpr std::string_view tray_id = "velmora";
constexpr std::string_view home_page = "home";
constexpr std::string_view updates_page = "updates";

namespace tray_item {
constexpr std::string_view home = "home";
constexpr std::string_view servers = "servers";
constexpr std::string_view settings = "settings";
constexpr std::string_view updates = "updates";
constexpr std::string_view exit = "exit";
constexpr std::string_view close_temporary = close_temporary_item_id;  // owned by the temporary sessions
}  // namespace tray_item

std::vector<webview::MenuItem> tray_menu_items() {
  return {
      {std::string(tray_item::home), "Open Ferrowind Mount"},
      {std::string(tray_item::servers), "Switch server…"},
      {std::string(tray_item::settings), "Settings…"},
      {std::string(tray_item::updates), "Check for updates…"},
      {std::string(tray_item::exit), "Exit"},
  };
}

// --- Tray tasks ---------------------------------------------------------------------------

runtime::Task<void> run_tray_exit(webview::App app) {
  const auto desktop = app.state<Desktop>();
  if (!desktop) co_return;
  const auto outcome = co_await exit_sequence(app_exit_context(app), *desktop);
  if (outcome) co_return;
  show_main_window(app, home_page);
  (void)app.emit(mount_error_event, outcome.error());
}

runtime::Task<void> run_tray_close_temporary(webview::App app) {
  const auto sessions = app.state<Sessions>();
  if (!sessions) co_return;
  const auto outcome = co_await stop_temporary_sessions(*sessions);
  // A session that did not stop, or else the sweep that followed.
  std::optional<std::string> sentence;
  if (!outcome) {
    sentence = outcome.error();
  } else if (!outcome->sweep) {
    sentence = outcome->sweep.error();
  }
  if (sentence) app.show_message({std::string(product_name), std::move(*sentence), webview::MessageKind::info});
}

// The check reports its progress and outcome through the update status; its result is dropped.
runtime::Task<void> run_tray_update_check(webview::App app) {
  const auto updates = app.state<Updates>();
  const auto settings = app.state<UpdateCheckSettings>();
  if (!updates || !settings) co_return;
  (void)co_await check_for_updates(*updates, event_sink_of(app), *settings);
}

// --- Start-up -----------------------------------------------------------------------------

std::expected<std::string, std::string> data_folder() {
  const auto local_app_data = win::local_app_data_folder(win::Environment::process());
  if (!local_app_data) return std::unexpected(std::string(data_folder_unknown_text));
  return win::join_path(*local_app_data, application_identifier);
}

// Runs `app_context` on a thread with an 8 MiB stack and waits for it.
std::expected<webview::AppContext, std::string> build_context_on_own_thread() {
  std::optional<webview::AppContext> context;
  bool ran = false;
  try {
    ran = runtime::run_on_thread_with_stack(app_context_stack_bytes,
                                            [&context] { context.emplace(app_context()); });
  } catch (const std::exception&) {
    return std::unexpected(std::string(context_failed_text));
  }
  if (!ran) return std::unexpected(std::string(thread_failed_text));
  return std::move(*context);
}

// Ends the process with the event loop's exit code at once. Returning would let the runtime wait
// for its blocking work first, and a download or a request still running there would keep an
// application that has stopped everything and left the tray alive for minutes.
[[noreturn]] void end_process(int exit_code) {
  std::cout.flush();
  std::clog.flush();
  std::fflush(nullptr);
  std::quick_exit(exit_code);
}

}  // namespace

int app_main(Arguments arguments) {
  // 1. The installer's elevated start only reports that setup is complete.
  if (has_flag(arguments, from_installer_flag) && win::is_elevated()) {
    webview::run_message_dialog(
        {std::string(product_name), std::string(setup_complete_text), webview::MessageKind::info});
    return installer_message_exit_code;
  }

  // 2. Registrations; the update facility, with the update public key, once the application is
  // built.
  runtime::Runtime runtime;
  webview::AppBuilder builder;
  builder
      .single_instance([](webview::App& app, std::vector<std::string> second, std::string folder) {
        Arguments second_arguments;
        for (const auto& argument : second) second_arguments.push_back(text::to_valid_utf8(argument));
        on_second_instance(app, second_arguments, folder);
      })
      .setup([arguments](webview::App& app) { return setup_app(app, arguments); })
      .on_window_event(handle_window_event)
      .on_command(invoke_handler)
      .on_termination(on_termination_request);

  // 3. The context is built on a thread with a large stack.
  auto context = build_context_on_own_thread();
  if (!context) {
    std::cerr << context.error() << "\n";
    return start_failure_exit_code;
  }

  // 4. Building the application; a second instance hands its command line over in `run`.
  auto app = std::move(builder).build(std::move(*context), arguments);
  if (!app) {
    std::cerr << could_not_start_text << ": " << app.error() << "\n";
    return start_failure_exit_code;
  }
  app->manage(std::make_shared<TaskStarter>(TaskStarter{runtime.executor()}));
  app->manage(std::make_shared<UpdateCheckSettings>(update_check_settings()));
  app->manage(std::make_shared<TerminationRequests>());

  // 5. The event loop, until an exit request that `on_run_event` lets through; the process ends
  // with it.
  end_process(app->run(on_run_event));
}

std::expected<void, std::string> setup_app(webview::App& app, const Arguments& arguments) {
  // 1. Data folder.
  auto data_dir = data_folder();
  if (!data_dir) return std::unexpected(std::move(data_dir.error()));

  // 2. Settings.
  auto settings = load_settings(*data_dir);
  if (!settings) return std::unexpected(std::move(settings.error()));

  // 3. Rewrite when `deviceId` is empty: at every start once this version wrote the file, and the
  // first start creates it with the defaults.
  if (settings->device_id.empty()) {
    auto written = write_settings(*data_dir, *settings);
    if (!written) return std::unexpected(std::move(written.error()));
  }

  // 4. The service client; no request is sent yet.
  auto account = new_account_client();
  if (!account) return std::unexpected(std::move(account.error()));

  // 5. The shared state.
  const std::string cache_directory = settings->cache_directory;
  const auto start = std::chrono::steady_clock::now();
  DesktopState state{std::move(*account), std::move(*settings), initial_reconnect_state(start), false};
  auto desktop = std::make_shared<Desktop>(*data_dir, std::move(state), arguments);
  app.manage(desktop);

  // 6. The main window, unless the command line keeps it hidden.
  if (!keeps_window_hidden(arguments) && app.has_window(main_window_label)) {
    auto shown = app.show_window(main_window_label);
    if (!shown) return std::unexpected(std::move(shown.error()));
  }

  // 7. The tray menu.
  auto menu = app.create_menu(tray_menu_items());
  if (!menu) return std::unexpected(std::move(menu.error()));

  // 8. The update state, with the item updates; it reads the previous install result.
  app.manage(initial_update_state(
      [menu = *menu](std::string text) mutable { (void)menu.set_text(tray_item::updates, std::move(text)); },
      win::Environment::process()));

  // 9. The temporary sessions, with a first sweep of their folders.
  auto sessions = init_temporary_sessions(message_boxes_of(app), *menu, cache_directory, win::Environment::process());
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  app.manage(*sessions);

  // 10. The tray icon.
  const auto& icon = app.context().default_window_icon;
  if (!icon) return std::unexpected(std::string(missing_icon_text));
  auto tray = app.create_tray({std::string(tray_id), std::string(product_name), *icon, *menu,
                               handle_menu_event});
  if (!tray) return std::unexpected(std::move(tray.error()));

  // 11. Background work: the connection loop; the update check loop; then the command line's link;
  // then the temporary-session watcher.
  start_task(app, connection_loop(app_connection_context(app), desktop));
  if (const auto update_settings = app.state<UpdateCheckSettings>()) {
    start_task(app, update_check_loop([app] { return app.state<Updates>(); }, event_sink_of(app), *update_settings));
  }
  handle_link_args(app, arguments);
  start_task(app, watch_temporary_sessions(*sessions));
  return {};
}

void handle_window_event(webview::App& app, webview::WindowEvent& event) {
  if (event.kind() != webview::WindowEventKind::close_requested) return;
  event.prevent_close();
  if (const auto desktop = app.state<Desktop>()) cancel_browser_sign_in(desktop->sign_in);
  (void)app.hide_window(event.window_label());
}

void on_run_event(webview::App& app, webview::RunEvent& event) {
  if (event.kind() != webview::RunEventKind::exit_requested) return;
  const auto desktop = app.state<Desktop>();
  if (!desktop || !desktop->exiting.load()) event.prevent_exit();
}

void on_termination_request(webview::App& app) {
  const auto desktop = app.state<Desktop>();
  const auto requests = app.state<TerminationRequests>();
  if (!desktop || !requests) return;  // only before the setup hook, which the loop runs first
  // The first request runs the exit sequence; a desktop session that ends sends more than one.
  if (requests->received.exchange(true)) return;
  start_task(app, end_on_termination(app_exit_context(app), desktop));
}

void handle_menu_event(webview::App& app, std::string_view item_id) {
  if (item_id == tray_item::exit) {
    start_task(app, run_tray_exit(app));
  } else if (item_id == tray_item::close_temporary) {
    start_task(app, run_tray_close_temporary(app));
  } else if (item_id == tray_item::updates) {
    show_main_window(app, updates_page);
    start_task(app, run_tray_update_check(app));
  } else {
    show_main_window(app, item_id);
  }
}

bool handle_link_args(const webview::App& app, const Arguments& arguments) {
  auto link = first_link(arguments);
  if (!link) return false;
  start_task(app, open_temporary_session(app, std::move(*link)));
  return true;
}

void on_second_instance(webview::App& app, const Arguments& arguments, std::string_view /*working_folder*/) {
  if (handle_link_args(app, arguments)) return;
  if (has_flag(arguments, background_flag)) return;
  show_main_window(app, home_page);
}

}  // namespace velmora::desktop
