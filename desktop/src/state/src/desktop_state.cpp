#include "velmora/desktop/state/desktop_state.hpp"

#include <utility>

#include "velmora/runtime/runtime.hpp"
#include "velmora/webview/app.hpp"

namespace velmora::desktop {
namespace {

constexpr std::string_view stopping_text = "The app is stopping or installing an update. Please wait.";

}  // namespace

EventSink event_sink_of(const webview::App& app) {
  return [app](std::string_view event, const nlohmann::ordered_json& payload) { (void)app.emit(event, payload); };
}

void start_task(const webview::App& app, runtime::Task<void> task) {
  if (const auto starter = app.state<TaskStarter>()) runtime::spawn(starter->executor, std::move(task));
}

std::expected<void, std::string> ensure_running(const std::atomic<bool>& stopping) {
  if (stopping.load()) return std::unexpected(std::string(stopping_text));
  return {};
}

void show_main_window(const webview::App& app, std::string_view page) {
  if (!app.has_window(main_window_label)) return;
  (void)app.show_window(main_window_label);
  (void)app.unminimize_window(main_window_label);
  (void)app.focus_window(main_window_label);
  (void)app.emit(navigate_event, page);
}

}  // namespace velmora::desktop
