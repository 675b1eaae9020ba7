/*
 * Carries the application from registration to teardown. In the primary instance start opens the
 * display and creates the web context and windows, and run then enters the GApplication loop,
 * whose command-line signal first triggers the setup and later reports further launches. A remote
 * instance stops early in start and uses run only to pass its arguments on. Exit requests, the
 * closing of the last window and unhandled termination signals meet in end_loop, after which run
 * calls shutdown. The C callbacks receive the core as their data pointer.
 */
#include "app_core.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <iostream>

#include <glib-unix.h>
#include <glib/gstdio.h>

#include "callback_guard.hpp"
#include "single_instance.hpp"
#include "tray_internal.hpp"
#include "web_window.hpp"

namespace velmora::webview::detail {

namespace {

constexpr std::string_view automation_flag = "--automation";
constexpr std::string_view no_display_text = "Cannot open the display.";
constexpr std::string_view setup_failed_report = "Setup of the application failed: ";

// The requests to terminate that a desktop session or a terminal sends.
constexpr std::array termination_signals{SIGTERM, SIGINT, SIGHUP};

// Undoes the packing done in run: a line of exactly two arguments, program and packed text,
// expands to the sender's full list. A line of another length, or one that does not unpack, is
// returned as received.
std::vector<std::string> command_line_arguments(GApplicationCommandLine* command_line) {
  int count = 0;
  gchar** values = g_application_command_line_get_arguments(command_line, &count);
  std::vector<std::string> arguments(values, values + count);
  g_strfreev(values);
  if (arguments.size() == 2) {
    if (auto unpacked = unpack_arguments(arguments[1])) return std::move(*unpacked);
  }
  return arguments;
}

}  // namespace

// The constructing thread becomes the main thread, against which on_main_thread compares; start
// and run belong on it too.
AppCore::AppCore(AppContext context, std::vector<std::string> arguments, Handlers handlers)
    : context_(std::move(context)),
      arguments_(std::move(arguments)),
      handlers_(std::move(handlers)),
      page_key_(random_nonce()),
      main_thread_(std::this_thread::get_id()) {}

// Defaulted here because the header only forward-declares WebWindow and TrayIcon, and destroying
// their unique_ptrs needs the complete types.
AppCore::~AppCore() = default;

std::expected<void, std::string> AppCore::start() {
  auto application = register_single_instance(context_.config.identifier,
                                              static_cast<bool>(handlers_.on_second_instance));
  if (!application) return std::unexpected(application.error());
  application_ = std::move(application->application);
  remote_ = application->remote;
  g_signal_connect(application_.get(), "command-line", G_CALLBACK(&AppCore::on_command_line), this);
  // A remote instance only forwards its command line, so it needs no display; its web context
  // stays null and its window list empty.
  if (remote_) return {};

  // Unlike gtk_init, this reports a missing display instead of ending the process, so the caller
  // gets an error text.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string(no_display_text));
  web_context_.reset(webkit_web_context_new_ephemeral());
  // Must come before the windows are created, since their pages are loaded over this scheme.
  register_asset_scheme(web_context_.get(), *this);
#ifdef VELMORA_WEBVIEW_AUTOMATION
  automation_ = std::ranges::find(arguments_, automation_flag) != arguments_.end();
#endif
  if (automation_) enable_automation();

  bool automation_view_given = false;
  for (const auto& window : context_.config.windows) {
    // Only the first configured window is automated: three windows get true, false, false. This
    // matches automation_started, which hands the driver the front window.
    const bool automated = automation_ && !automation_view_given;
    automation_view_given = automation_view_given || automated;
    windows_.push_back(std::make_unique<WebWindow>(*this, window, web_context_.get(), automated));
  }
  return {};
}

void AppCore::enable_automation() {
  webkit_web_context_set_automation_allowed(web_context_.get(), TRUE);
  // The unary plus turns the captureless lambda into a plain function pointer, which G_CALLBACK
  // can cast.
  auto on_started = +[](WebKitWebContext*, WebKitAutomationSession* session, void* data) {
    guarded("automation started", [&] { static_cast<AppCore*>(data)->automation_started(session); });
  };
  g_signal_connect(web_context_.get(), "automation-started", G_CALLBACK(on_started), this);
}

void AppCore::automation_started(WebKitAutomationSession* session) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, context_.config.product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  // Numbers that do not parse keep their 0: "0.3.4" gives 0, 3, 4 and "2.1" gives 2, 1, 0.
  std::sscanf(context_.config.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major),
                                      static_cast<guint64>(minor), static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The driver gets the one automated view, which already shows the application's page.
  auto on_create = +[](WebKitAutomationSession*, void* data) -> WebKitWebView* {
    auto& owner = *static_cast<AppCore*>(data);
    return owner.windows_.empty() ? nullptr : owner.windows_.front()->view();
  };
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create), this);
}

int AppCore::run(App::RunHandler on_run_event) {
  handlers_.on_run_event = std::move(on_run_event);
  // GApplication reads options from a command line before it hands the line over (and drops a
  // "--" on the way), so the arguments travel packed into one argument that it leaves alone.
  std::string program = arguments_.empty() ? std::string() : arguments_.front();
  std::string packed = pack_arguments(arguments_);
  // The pointers refer into program and packed, so both strings must outlive g_application_run.
  // The count passed there is 2, without the closing null.
  std::vector<char*> argv{program.data(), packed.data(), nullptr};
  if (!remote_) watch_termination_signals();
  const int status = g_application_run(application_.get(), 2, argv.data());
  if (remote_) return 0;
  shutdown();
  // After a successful setup the loop's status is just the 0 that setup returned, so the code kept
  // by end_loop counts: exit(3) makes run return 3. After a failed setup the status carries the
  // failure code.
  return setup_ran_ ? exit_code_ : status;
}

// Emitted in the primary instance, once for its own command line and again for each later launch.
// The value returned for a remote line becomes the exit status of that other process.
int AppCore::on_command_line(GApplication*, GApplicationCommandLine* command_line, void* data) {
  auto& core = *static_cast<AppCore*>(data);
  if (g_application_command_line_get_is_remote(command_line)) {
    guarded("second instance", [&] {
      if (!core.handlers_.on_second_instance) return;
      const char* folder = g_application_command_line_get_cwd(command_line);
      auto app = core.handle();
      core.handlers_.on_second_instance(app, command_line_arguments(command_line),
                                        folder != nullptr ? folder : "");
    });
    return 0;
  }
  return guarded("setup", setup_failure_exit_code, [&] { return core.run_setup(); });
}

// GLib's signal source turns the signal into an event of the loop, so nothing runs in the
// signal handler itself. A signal that whoever started the process set to be ignored (nohup, a
// background job) stays ignored.
void AppCore::watch_termination_signals() {
  for (const int signal : termination_signals) {
    struct sigaction current {};
    // With a null new action sigaction only reads the current one.
    if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    signal_sources_.push_back(g_unix_signal_add(signal, &AppCore::on_termination_signal, this));
  }
}

// A handler that succeeds takes over the decision, and the loop goes on until it asks for an exit.
// Otherwise the loop ends with code 0 without consulting on_run_event, so this exit cannot be
// prevented. The source stays installed, so a repeated signal arrives here again.
int AppCore::on_termination_signal(void* data) {
  auto& core = *static_cast<AppCore*>(data);
  const bool handled = core.handlers_.on_termination && guarded("termination", [&] {
    auto app = core.handle();
    core.handlers_.on_termination(app);
  });
  if (!handled) core.end_loop(0);
  return G_SOURCE_CONTINUE;
}

int AppCore::run_setup() {
  if (handlers_.setup) {
    auto app = handle();
    if (auto result = handlers_.setup(app); !result) {
      std::cerr << setup_failed_report << result.error() << std::endl;
      // Returning before the hold leaves the application unheld, so the loop does not stay up
      // after a failed setup.
      return setup_failure_exit_code;
    }
  }
  setup_ran_ = true;
  // No matching release is needed, as g_application_quit ends the loop whatever the hold count.
  g_application_hold(application_.get());  // the loop runs until an exit request goes through
  return 0;
}

// An absent code means the last window closed; the handler sees that difference, while the process
// ends with 0.
void AppCore::request_exit(std::optional<int> code) {
  RunEvent event(RunEventKind::exit_requested, code);
  if (handlers_.on_run_event) {
    auto app = handle();
    handlers_.on_run_event(app, event);
  }
  if (event.exit_prevented()) return;
  end_loop(code.value_or(0));
}

void AppCore::end_loop(int code) {
  exit_code_ = code;
  g_application_quit(application_.get());
}

WebWindow* AppCore::find_window(std::string_view label) {
  const auto found = std::ranges::find_if(windows_, [&](const auto& window) {
    return window->label() == label;
  });
  return found == windows_.end() ? nullptr : found->get();
}

bool AppCore::close_requested(WebWindow& window) {
  WindowEvent event(WindowEventKind::close_requested, window.label());
  if (handlers_.on_window_event) {
    auto app = handle();
    handlers_.on_window_event(app, event);
  }
  return event.close_prevented();
}

void AppCore::window_destroyed(WebWindow& window) {
  // Clearing the windows in shutdown can lead back here; without this check the list would be
  // changed while it is being cleared, and an exit requested again.
  if (shutting_down_) return;
  // Destroys the WebWindow, so `window` must not be used after this line.
  std::erase_if(windows_, [&](const auto& owned) { return owned.get() == &window; });
  // If the handler prevents this exit, the application lives on without windows, for example with
  // only its tray.
  if (windows_.empty()) request_exit(std::nullopt);
}

void AppCore::dispatch_event_script(const std::string& script) {
  for (const auto& window : windows_) window->evaluate(script);
}

void AppCore::track_dialog(GtkWidget* dialog) {
  dialogs_.push_back(dialog);
  // Removes the dialog from the list however it is destroyed, so shutdown never meets a widget
  // that is already gone.
  auto forget = +[](GtkWidget* widget, void* data) {
    std::erase(static_cast<AppCore*>(data)->dialogs_, widget);
  };
  g_signal_connect(dialog, "destroy", G_CALLBACK(forget), this);
}

void AppCore::track_menu(std::weak_ptr<MenuCore> menu) { menus_.push_back(std::move(menu)); }

// Created at the first call and reused afterwards. When creation fails the result is an empty
// string, and the next call tries again.
const std::string& AppCore::tray_icon_folder() {
  if (tray_icon_folder_.empty()) {
    GError* error = nullptr;
    GCharPtr folder(g_dir_make_tmp("velmora-tray-XXXXXX", &error));
    GErrorPtr owned_error(error);
    if (folder) tray_icon_folder_ = folder.get();
  }
  return tray_icon_folder_;
}

void AppCore::shutdown() {
  // Set before anything is torn down, so that window_destroyed ignores the windows closed below.
  shutting_down_ = true;
  // From here on a termination signal ends the process at once, as it would without a loop.
  for (const guint source : signal_sources_) g_source_remove(source);
  signal_sources_.clear();
  // Closed before the objects go, so that no queued work reaches a window or tray that has been
  // destroyed.
  queue_.close();
  // Iterates over a copy because each destroy signal erases its dialog from dialogs_.
  for (auto* dialog : std::vector<GtkWidget*>(dialogs_)) gtk_widget_destroy(dialog);
  trays_.clear();
  for (const auto& weak : menus_) {
    // Menus may outlive the trays through handles held elsewhere, so those still alive are
    // released explicitly.
    if (auto menu = weak.lock()) menu->release();
  }
  // Windows go before the web context they were created with.
  windows_.clear();
  web_context_.reset();
  if (!tray_icon_folder_.empty()) {
    if (GDir* folder = g_dir_open(tray_icon_folder_.c_str(), 0, nullptr)) {
      // g_rmdir removes only an empty folder, so the files inside have to go first.
      while (const char* name = g_dir_read_name(folder)) {
        g_remove((tray_icon_folder_ + "/" + name).c_str());
      }
      g_dir_close(folder);
    }
    g_rmdir(tray_icon_folder_.c_str());
  }
}

bool AppCore::manage(std::type_index type, std::shared_ptr<void> value) {
  std::unique_lock lock(state_mutex_);
  // emplace leaves an existing entry alone and reports false, so a managed value is never
  // replaced.
  return states_.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppCore::state(std::type_index type) const {
  // Readers share the lock; the returned shared_ptr keeps the value alive after it is released.
  // Null means that nothing of this type is managed.
  std::shared_lock lock(state_mutex_);
  const auto found = states_.find(type);
  return found == states_.end() ? nullptr : found->second;
}

}  // namespace velmora::webview::detail
