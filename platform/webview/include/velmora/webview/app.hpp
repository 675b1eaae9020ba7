// The web-view application: its builder (single instance, setup hook, window events, command
// handler), the running application's handle (managed state, windows, events, tray, dialogs,
// main-thread dispatch, exit request) and the event loop. Used by the desktop application's
// start-up and by everything it hands the App handle to.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include <expected>
#include <nlohmann/json.hpp>

#include "velmora/webview/app_context.hpp"
#include "velmora/webview/command_call.hpp"
#include "velmora/webview/dialogs.hpp"
#include "velmora/webview/tray.hpp"

namespace velmora::webview {

namespace detail {
class AppCore;
}

// Exit code of a process whose setup hook failed (the report goes to standard error).
inline constexpr int setup_failure_exit_code = 101;

enum class WindowEventKind { close_requested };

class WindowEvent {
 public:
  WindowEvent(WindowEventKind kind, std::string label) : kind_(kind), label_(std::move(label)) {}
  WindowEventKind kind() const { return kind_; }
  const std::string& window_label() const { return label_; }
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  WindowEventKind kind_;
  std::string label_;
  bool close_prevented_ = false;
};

enum class RunEventKind { exit_requested };

class RunEvent {
 public:
  RunEvent(RunEventKind kind, std::optional<int> code) : kind_(kind), code_(code) {}
  RunEventKind kind() const { return kind_; }
  // The code asked for with App::exit; none when the last window closed.
  std::optional<int> exit_code() const { return code_; }
  void prevent_exit() { exit_prevented_ = true; }
  bool exit_prevented() const { return exit_prevented_; }

 private:
  RunEventKind kind_;
  std::optional<int> code_;
  bool exit_prevented_ = false;
};

// A handle to the running application; cheap to copy, every copy refers to the same application.
// Unless said otherwise an operation may be called from any thread: off the main thread it is
// posted to the main thread and waited for (so never call it while holding a lock that code on the
// main thread may want). After the event loop has ended such calls fail at once.
class App {
 public:
  explicit App(std::shared_ptr<detail::AppCore> core);

  // Runs the event loop: first the setup hook, then events until an exit request that the run
  // handler lets through. Returns the process exit code: the code of that request, 0 for a second
  // instance that handed over its command line, 101 when the setup hook failed. Main thread, once.
  using RunHandler = std::function<void(App& app, RunEvent& event)>;
  int run(RunHandler on_run_event = {});

  // Managed state, one value per type; set during setup, looked up by tasks later.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_erased(typeid(T)));
  }

  // Windows by label.
  bool has_window(std::string_view label) const;
  std::expected<void, std::string> show_window(std::string_view label) const;
  std::expected<void, std::string> hide_window(std::string_view label) const;
  std::expected<void, std::string> unminimize_window(std::string_view label) const;
  std::expected<void, std::string> focus_window(std::string_view label) const;

  // Sends an application event to every window; listeners get { event, payload }, the payload's
  // object keys in the order given. Does not wait.
  std::expected<void, std::string> emit(std::string_view event, const nlohmann::ordered_json& payload) const;

  // Tray.
  std::expected<TrayMenu, std::string> create_menu(std::vector<MenuItem> items) const;
  std::expected<void, std::string> create_tray(TrayConfig config) const;

  // Dialogs. show_message does not wait. pick_folder blocks the calling thread until the picker is
  // closed and answers the chosen folder (its host path, or its URL when it has none) or nothing
  // when cancelled; it refuses on the main thread, so call it from a blocking-pool thread.
  void show_message(MessageDialog dialog) const;
  std::expected<std::optional<PickedFolder>, std::string> pick_folder(std::string title) const;

  // Asks the event loop to end with `code`; the run handler may prevent it. Does not wait. When the
  // loop has already ended the process ends with `code` at once.
  void exit(int code) const;

  // Main-thread dispatch. post() runs `work` on the main thread later and returns false when the
  // loop has ended (the work is then dropped). call_on_main() runs it and waits for it (directly
  // when called on the main thread).
  bool on_main_thread() const;
  bool post(std::move_only_function<void()> work) const;
  std::expected<void, std::string> call_on_main(std::move_only_function<void()> work) const;
  template <class F>
  auto run_on_main(F work) const -> std::expected<std::invoke_result_t<F&>, std::string>
    requires(!std::is_void_v<std::invoke_result_t<F&>>)
  {
    std::optional<std::invoke_result_t<F&>> result;
    auto called = call_on_main([&] { result.emplace(work()); });
    if (!called) return std::unexpected(std::move(called.error()));
    return std::move(*result);
  }

  const AppContext& context() const;
  const std::shared_ptr<detail::AppCore>& core() const { return core_; }

 private:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> state_erased(std::type_index type) const;

  std::shared_ptr<detail::AppCore> core_;
};

// Called on the main thread in the running instance with a later launch's whole argument list
// (program path first) and its working folder.
using SecondInstanceHandler =
    std::function<void(App& app, std::vector<std::string> arguments, std::string working_folder)>;
// Runs once on the main thread before the loop handles any other event; an error ends the process
// with setup_failure_exit_code after writing the framework's report with the text to stderr.
using SetupHook = std::function<std::expected<void, std::string>(App& app)>;
using WindowEventHandler = std::function<void(App& app, WindowEvent& event)>;
// Called on the main thread for every admitted application command.
using CommandHandler = std::function<CommandDispatch(App& app, CommandCall& call)>;
// Called on the main thread when the process is asked to terminate (SIGTERM, SIGINT or SIGHUP: the
// desktop session ending, Ctrl-C in a terminal), in place of the signal's own abrupt end. The
// handler ends the application its own way, for instance with App::exit, which the run handler
// must then let through. Without a handler, or when it throws, the event loop ends with exit code 0.
// Either way the process ends through the loop's end and the framework's shutdown.
using TerminationHandler = std::function<void(App& app)>;

class AppBuilder {
 public:
  // Hand-over keyed by the configuration's identifier over the session bus; without a reachable
  // bus the process runs as an ordinary instance.
  AppBuilder& single_instance(SecondInstanceHandler on_second_instance);
  AppBuilder& setup(SetupHook hook);
  AppBuilder& on_window_event(WindowEventHandler handler);
  AppBuilder& on_command(CommandHandler handler);
  AppBuilder& on_termination(TerminationHandler handler);

  // `arguments`: the process's command line, program path first. Opens the display, creates the
  // configured windows (hidden ones stay hidden) and serves their pages; when another instance
  // with the same identifier runs, opens nothing and App::run hands the arguments over instead.
  // A development build allows WebDriver automation when an argument equals "--automation".
  std::expected<App, std::string> build(AppContext context, std::vector<std::string> arguments);

 private:
  SecondInstanceHandler on_second_instance_;
  SetupHook setup_;
  WindowEventHandler on_window_event_;
  CommandHandler on_command_;
  TerminationHandler on_termination_;
};

}  // namespace velmora::webview
