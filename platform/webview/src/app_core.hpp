// The application's shared core behind every App handle: the context, the handlers, the
// GApplication (single instance and event loop), the web context, the windows, the trays, the
// managed state and the main-thread queue. Members marked "main thread" are touched only there.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "gobject_ptr.hpp"
#include "main_thread_queue.hpp"
#include "velmora/webview/app.hpp"

namespace velmora::webview::detail {

class WebWindow;
class TrayIcon;
class MenuCore;

struct Handlers {
  SecondInstanceHandler on_second_instance;
  SetupHook setup;
  WindowEventHandler on_window_event;
  CommandHandler on_command;
  TerminationHandler on_termination;
  App::RunHandler on_run_event;
};

class AppCore : public std::enable_shared_from_this<AppCore> {
 public:
  AppCore(AppContext context, std::vector<std::string> arguments, Handlers handlers);
  ~AppCore();
  AppCore(const AppCore&) = delete;
  AppCore& operator=(const AppCore&) = delete;

  // Registers the single instance; in the primary instance opens the display and creates the
  // web context and the configured windows.
  std::expected<void, std::string> start();
  int run(App::RunHandler on_run_event);

  App handle() { return App(shared_from_this()); }

  // Runs `operation` (returning a std::expected<..., std::string>) on the main thread, directly
  // when already there, and returns its result; fails when the loop has ended.
  template <class Operation>
  auto on_main(Operation operation) -> std::invoke_result_t<Operation&> {
    std::optional<std::invoke_result_t<Operation&>> result;
    auto called = queue_.call([&] { result.emplace(operation()); }, on_main_thread());
    if (!called) return std::unexpected(std::move(called.error()));
    return std::move(*result);
  }
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  // Main thread.
  WebWindow* find_window(std::string_view label);
  void request_exit(std::optional<int> code);
  bool close_requested(WebWindow& window);  // true when the close is prevented
  void window_destroyed(WebWindow& window);
  void dispatch_event_script(const std::string& script);
  void track_dialog(GtkWidget* dialog);  // destroyed at the latest when the loop ends
  void track_menu(std::weak_ptr<MenuCore> menu);
  std::vector<std::unique_ptr<TrayIcon>>& trays() { return trays_; }

  const AppContext& context() const { return context_; }
  const Handlers& handlers() const { return handlers_; }
  MainThreadQueue& queue() { return queue_; }
  const std::string& tray_icon_folder();
  // The key that the bridge script of the application's own pages sends with each call.
  const std::string& page_key() const { return page_key_; }

  bool manage(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> state(std::type_index type) const;

 private:
  static int on_command_line(GApplication* application, GApplicationCommandLine* command_line,
                             void* data);
  static int on_termination_signal(void* data);
  int run_setup();
  void end_loop(int code);
  void watch_termination_signals();
  void shutdown();
  void enable_automation();
  void automation_started(WebKitAutomationSession* session);

  AppContext context_;
  std::vector<std::string> arguments_;
  Handlers handlers_;
  const std::string page_key_;
  std::thread::id main_thread_;
  MainThreadQueue queue_;

  mutable std::shared_mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;

  GObjectPtr<GApplication> application_;
  bool remote_ = false;
  bool setup_ran_ = false;
  int exit_code_ = 0;
  bool automation_ = false;
  GObjectPtr<WebKitWebContext> web_context_;
  std::vector<std::unique_ptr<WebWindow>> windows_;     // main thread
  std::vector<std::unique_ptr<TrayIcon>> trays_;        // main thread
  std::vector<GtkWidget*> dialogs_;                     // main thread: open dialogs
  std::string tray_icon_folder_;                        // main thread
  std::vector<std::weak_ptr<MenuCore>> menus_;          // main thread
  std::vector<guint> signal_sources_;                   // main thread
  bool shutting_down_ = false;
};

}  // namespace velmora::webview::detail
