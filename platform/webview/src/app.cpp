/*
 * Forwards the public App handle and the AppBuilder to one shared AppCore. Window, menu and tray
 * operations run on the main thread through on_main and hand their result back to the caller,
 * while emit and exit only post work and return before it has run. The builder's setters store
 * handlers until build moves them into a new core, starts it and wraps it in an App, whose run
 * then drives the event loop.
 */
#include "velmora/webview/app.hpp"

#include <cstdlib>

#include "app_core.hpp"
#include "bridge.hpp"
#include "tray_internal.hpp"
#include "web_window.hpp"

namespace velmora::webview {

namespace {

constexpr std::string_view missing_window_text = "There is no window ";

// The label "settings" gives "There is no window settings."
std::string no_window(std::string_view label) {
  return std::string(missing_window_text) + std::string(label) + ".";
}

// Runs `operation` on the window with `label` on the main thread.
template <class Operation>
std::expected<void, std::string> with_window(const std::shared_ptr<detail::AppCore>& core,
                                             std::string_view label, Operation operation) {
  // The lookup belongs inside the lambda because the window list is touched only on the main
  // thread. Capturing by reference works because on_main returns only once the lambda has run or
  // the call has failed.
  return core->on_main([&]() -> std::expected<void, std::string> {
    auto* window = core->find_window(label);
    if (window == nullptr) return std::unexpected(no_window(label));
    operation(*window);
    return {};
  });
}

}  // namespace

App::App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

int App::run(RunHandler on_run_event) { return core_->run(std::move(on_run_event)); }

// The first value of a type stays: a second one for the same type is not stored and the answer is
// false.
bool App::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  return core_->manage(type, std::move(value));
}

std::shared_ptr<void> App::state_erased(std::type_index type) const { return core_->state(type); }

bool App::has_window(std::string_view label) const {
  // A lookup that could not be run on the main thread counts as "no such window".
  return run_on_main([&] { return core_->find_window(label) != nullptr; }).value_or(false);
}

std::expected<void, std::string> App::show_window(std::string_view label) const {
  return with_window(core_, label, [](detail::WebWindow& window) { window.show(); });
}

std::expected<void, std::string> App::hide_window(std::string_view label) const {
  return with_window(core_, label, [](detail::WebWindow& window) { window.hide(); });
}

std::expected<void, std::string> App::unminimize_window(std::string_view label) const {
  return with_window(core_, label, [](detail::WebWindow& window) { window.unminimize(); });
}

std::expected<void, std::string> App::focus_window(std::string_view label) const {
  return with_window(core_, label, [](detail::WebWindow& window) { window.focus(); });
}

std::expected<void, std::string> App::emit(std::string_view event,
                                           const nlohmann::ordered_json& payload) const {
  // Built on the calling thread, so a failure to make the script reaches the caller before
  // anything is queued.
  auto script = detail::event_dispatch_script(event, payload);
  if (!script) return std::unexpected(std::move(script.error()));
  // The work owns a reference to the core, so it does not depend on this App handle still
  // existing. Success means queued, not that a page has received the event.
  if (!post([core = core_, script = std::move(*script)] { core->dispatch_event_script(script); })) {
    return std::unexpected("The application has ended.");
  }
  return {};
}

std::expected<TrayMenu, std::string> App::create_menu(std::vector<MenuItem> items) const {
  return core_->on_main([&]() -> std::expected<TrayMenu, std::string> {
    // All or nothing: when one item is refused, for instance for a repeated id, the menu with the
    // items added so far is released and the caller gets that item's error.
    auto menu = std::make_shared<detail::MenuCore>(core_);
    for (auto& item : items) {
      if (auto appended = menu->append(std::move(item)); !appended) {
        menu->release();
        return std::unexpected(std::move(appended.error()));
      }
    }
    // The core records the menu only weakly, enough for shutdown to release it; the TrayMenu
    // handles own it.
    core_->track_menu(menu);
    return TrayMenu(std::move(menu));
  });
}

std::expected<void, std::string> App::create_tray(TrayConfig config) const {
  return core_->on_main([&]() -> std::expected<void, std::string> {
    auto tray = detail::TrayIcon::create(*core_, std::move(config));
    if (!tray) return std::unexpected(std::move(tray.error()));
    // The core owns the tray from here until shutdown clears the list; a failed creation leaves
    // the list as it was.
    core_->trays().push_back(std::move(*tray));
    return {};
  });
}

// Only a request while the loop runs: the posted work asks the run handler, which may prevent the
// exit, so callers must expect this to return.
void App::exit(int code) const {
  // With the loop gone there is nobody to ask; end the process the way the loop would have.
  if (!post([core = core_, code] { core->request_exit(code); })) std::exit(code);
}

bool App::on_main_thread() const { return core_->on_main_thread(); }

bool App::post(std::move_only_function<void()> work) const {
  return core_->queue().post(std::move(work));
}

std::expected<void, std::string> App::call_on_main(std::move_only_function<void()> work) const {
  // Telling the queue whether this already is the main thread lets it run the work directly
  // instead of waiting for itself.
  return core_->queue().call(std::move(work), on_main_thread());
}

const AppContext& App::context() const { return core_->context(); }

AppBuilder& AppBuilder::single_instance(SecondInstanceHandler on_second_instance) {
  on_second_instance_ = std::move(on_second_instance);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
  on_window_event_ = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::on_command(CommandHandler handler) {
  on_command_ = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::on_termination(TerminationHandler handler) {
  on_termination_ = std::move(handler);
  return *this;
}

// Call this on the thread that will run the loop, since the core takes its constructing thread as
// the main one. The handlers are moved out of the builder, so a builder serves one build.
std::expected<App, std::string> AppBuilder::build(AppContext context,
                                                  std::vector<std::string> arguments) {
  // The core must already be held by a shared_ptr when it makes App handles, because handle() uses
  // shared_from_this. The last handler, on_run_event, stays empty until run supplies it.
  auto core = std::make_shared<detail::AppCore>(
      std::move(context), std::move(arguments),
      detail::Handlers{std::move(on_second_instance_), std::move(setup_),
                       std::move(on_window_event_), std::move(on_command_),
                       std::move(on_termination_), {}});
  if (auto started = core->start(); !started) return std::unexpected(std::move(started.error()));
  return App(std::move(core));
}

}  // namespace velmora::webview
