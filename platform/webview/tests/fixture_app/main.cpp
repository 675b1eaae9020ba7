// A small application on the framework for the end-to-end tests: serves the fixture page with the
// bridge, keeps a tray menu and answers a handful of commands from the main thread and from other
// threads. Options: --background (stay hidden), --fail-setup, --exit-after-setup=N (the first exit
// request is refused, the second goes through with code N), --exit-after-ms=N (runs with its tray
// for N milliseconds, then exits with code 0).
#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "webview_fixture_assets.hpp"
#include "velmora/webview/app.hpp"
#include "velmora/webview/asset_protocol.hpp"

namespace {

namespace webview = velmora::webview;
using nlohmann::json;

constexpr int icon_side = 16;

// The single quotes are part of the policy's syntax: 'self' is a keyword, while self without them
// would be read as a host name. The sources for connect-src come from the framework's own
// constant, so the page's policy follows the bridge when that changes.
webview::ContentSecurityPolicy fixture_policy() {
  return {{"default-src", {"'self'"}},
          {"script-src", {"'self'"}},
          {"style-src", {"'self'"}},
          {"img-src", {"'self'", "asset:"}},
          {"font-src", {"'self'", "data:"}},
          {"connect-src", {std::string(webview::bridge_connect_sources)}},
          {"object-src", {"'none'"}},
          {"frame-src", {"'none'"}},
          {"base-uri", {"'none'"}},
          {"form-action", {"'none'"}}};
}

webview::Icon fixture_icon() {
  webview::Icon icon{icon_side, icon_side, {}};
  // One opaque pixel of four bytes, red, green, blue and alpha, per step: 16 * 16 = 256 pixels
  // make 1,024 bytes.
  for (int pixel = 0; pixel < icon_side * icon_side; ++pixel) {
    icon.rgba.insert(icon.rgba.end(), {30, 120, 200, 255});
  }
  return icon;
}

webview::AppContext fixture_context() {
  webview::AppContext context;
  context.config.product_name = "Webview Fixture";
  context.config.version = "1.2.3";
  context.config.identifier = "com.example.velmora-webview-fixture";
  webview::WindowConfig main_window;
  main_window.title = "Webview Fixture";
  main_window.size = {880, 740};
  main_window.min_size = webview::Size{720, 620};
  // The window starts hidden and setup shows it, which is what lets --background leave it out of
  // sight.
  main_window.visible = false;
  context.config.windows.push_back(main_window);
  context.config.policy = fixture_policy();
  context.package = {"Webview Fixture", "1.2.3", "velmora-webview-fixture"};
  context.permissions.capabilities.push_back(
      {"main", {"main"}, {"core:event:allow-listen", "core:event:allow-unlisten"}});
  // Holds each command that handle_command answers, and also `declined`, which has no branch there
  // and so ends in not_found. A new command needs an entry here as well as a branch.
  context.permissions.application_commands = {
      "echo", "fail", "answer_later", "hide_main", "show_main", "emit", "relabel", "append_item",
      "remove_item", "bool_arg", "drop", "declined", "quit", "pick_folder", "message", "throw",
      "throw_on_main"};
  context.assets = velmora::webview_fixture::fixture_assets();
  context.default_window_icon = fixture_icon();
  return context;
}

bool has_argument(const std::vector<std::string>& arguments, std::string_view wanted) {
  return std::ranges::find(arguments, wanted) != arguments.end();
}

std::optional<int> number_option(const std::vector<std::string>& arguments, std::string_view prefix) {
  for (const auto& argument : arguments) {
    // The first argument with the prefix decides, and the rest of it is the number:
    // `--exit-after-setup=3` gives 3.
    if (argument.starts_with(prefix)) return std::stoi(argument.substr(prefix.size()));
  }
  return std::nullopt;
}

std::optional<int> exit_after_setup(const std::vector<std::string>& arguments) {
  return number_option(arguments, "--exit-after-setup=");
}

// What the fixture keeps between callbacks.
struct Fixture {
  // Empty until setup has created the menu, and it stays empty with --exit-after-setup. The
  // commands relabel, append_item and remove_item dereference it, so they need a finished setup.
  std::optional<webview::TrayMenu> menu;
  // The run handler in main refuses exit requests while this is false, so it has to be set before
  // the app.exit call that is meant to succeed.
  std::atomic<bool> allow_exit{false};
};

// Commands that answer from another thread, as the application's tasks do.
void on_worker(webview::CommandCall call, std::function<void(const webview::CommandCall&)> body) {
  // The thread owns its call and body, because the reference given to handle_command need not
  // outlive that function. Nobody joins the thread; the answer is its only result.
  std::thread([call = std::move(call), body = std::move(body)] { body(call); }).detach();
}

// Picks the branch by command name and reports `handled` even when the answer is still to come
// from a worker or from posted work. Lambdas that run later capture the app, the call and the
// fixture by value, since the references here may be gone by then.
webview::CommandDispatch handle_command(webview::App& app, webview::CommandCall& call) {
  const auto& name = call.command();
  const auto fixture = app.state<Fixture>();
  if (name == "echo") {
    call.resolve(call.arguments());
  } else if (name == "fail") {
    call.reject("Nope: the text itself");
  } else if (name == "bool_arg") {
    auto flag = call.bool_argument("flag");
    // The error text from the decoding goes to the page unchanged.
    flag ? call.resolve(*flag) : call.reject(flag.error());
  } else if (name == "answer_later") {
    // The event is emitted before the call is resolved, and its own result is ignored, so a failed
    // emit does not stop the answer.
    on_worker(call, [app](const webview::CommandCall& later) {
      (void)app.emit("progress", later.arguments());
      later.resolve(json{{"from", "worker"}});
    });
  } else if (name == "hide_main" || name == "show_main") {
    // The choice is made while `name` is still valid, as it refers to a string inside the call;
    // the worker keeps only the boolean.
    on_worker(call, [app, hide = name == "hide_main"](const webview::CommandCall& later) {
      auto done = hide ? app.hide_window("main") : app.show_window("main");
      done ? later.resolve() : later.reject(done.error());
    });
  } else if (name == "emit") {
    on_worker(call, [app](const webview::CommandCall& later) {
      const auto& arguments = later.arguments();
      // A missing event name becomes an empty string and a missing payload becomes null, so it is
      // left to emit to accept or refuse them.
      auto sent = app.emit(arguments.value("event", ""), arguments.value("payload", json()));
      sent ? later.resolve() : later.reject(sent.error());
    });
  } else if (name == "relabel" || name == "append_item" || name == "remove_item") {
    // Capturing `name` by value copies the string, although `name` itself is a reference into the
    // call.
    on_worker(call, [fixture, name](const webview::CommandCall& later) {
      const auto id = later.text_argument("id");
      if (!id) return later.reject(id.error());
      auto& menu = *fixture->menu;
      auto done = name == "remove_item" ? menu.remove(*id)
                  : name == "relabel"   ? menu.set_text(*id, later.arguments().value("text", ""))
                                        : menu.append({*id, later.arguments().value("text", "")});
      done ? later.resolve() : later.reject(done.error());
    });
  } else if (name == "pick_folder") {
    on_worker(call, [app](const webview::CommandCall& later) {
      auto folder = app.pick_folder("Fixture picker");
      // Two layers are unwrapped: the outer one holds an error, which rejects the call, and the
      // inner one may hold no folder, which resolves it with null.
      if (!folder) return later.reject(folder.error());
      *folder ? later.resolve((*folder)->text) : later.resolve();
    });
  } else if (name == "message") {
    app.show_message({"Fixture message", "A message for the test", webview::MessageKind::warning});
    call.resolve();
  } else if (name == "throw") {
    // Leaves the handler with the call still unanswered, so this branch itself gives the page
    // nothing.
    throw std::runtime_error("the fixture's handler failed");
  } else if (name == "throw_on_main") {
    // The work that throws never answers. The answer sits in separate posted work, so it arrives
    // only if the app goes on running posted work after the exception.
    app.post([] { throw std::runtime_error("the fixture's posted work failed"); });
    app.post([call] { call.resolve(); });
  } else if (name == "drop") {
    // The body returns at once, and the worker's copy of the call is destroyed without an answer.
    on_worker(call, [](const webview::CommandCall&) {});
  } else if (name == "quit") {
    // The flag comes first, or the run handler would refuse this exit; the answer is also given
    // before the exit is requested.
    fixture->allow_exit = true;
    call.resolve();
    app.exit(0);
  } else {
    return webview::CommandDispatch::not_found;  // "declined"
  }
  return webview::CommandDispatch::handled;
}

std::expected<void, std::string> setup(webview::App& app, const std::vector<std::string>& arguments) {
  // Fails before any state is managed, which is one reason why the run handler has to cope with a
  // missing fixture.
  if (has_argument(arguments, "--fail-setup")) return std::unexpected("the fixture failed on purpose");
  auto fixture = std::make_shared<Fixture>();
  // Has to precede the exit requests below, because the run handler looks the fixture up when one
  // arrives.
  app.manage(fixture);
  if (const auto code = exit_after_setup(arguments)) {
    // The run handler refuses the first request; the second one ends the loop.
    app.exit(*code);
    // The flag changes in posted work and not right here, so that the first request still finds it
    // false. The early return below then skips window, menu and tray.
    app.post([app, code] {
      app.state<Fixture>()->allow_exit = true;
      app.exit(*code);
    });
    return {};
  }
  if (!has_argument(arguments, "--background")) {
    if (auto shown = app.show_window("main"); !shown) return shown;
  }
  // These ids are what the menu commands take as their `id` argument and what the tray handler
  // receives on a click.
  auto menu = app.create_menu({{"home", "Open Fixture"}, {"relabel", "Relabel me"}, {"exit", "Exit"}});
  if (!menu) return std::unexpected(menu.error());
  fixture->menu = *menu;
  // A click only emits its id to the page, even for the `exit` entry; the fixture does not quit by
  // it.
  auto tray = app.create_tray({"fixture", "Fixture tooltip", fixture_icon(), *menu,
                               [](webview::App& owner, std::string_view id) {
                                 (void)owner.emit("menu-clicked", std::string(id));
                               }});
  if (!tray) return tray;
  if (const auto lifetime = number_option(arguments, "--exit-after-ms=")) {
    // The wait runs on its own thread so that setup can return. The flag and the exit request are
    // then posted together, which keeps their order.
    std::thread([app, lifetime] {
      std::this_thread::sleep_for(std::chrono::milliseconds(*lifetime));
      app.post([app] {
        app.state<Fixture>()->allow_exit = true;
        app.exit(0);
      });
    }).detach();
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // Under WebKitWebDriver the standard error stream goes nowhere; tests may point it at a file.
  if (const char* log = std::getenv("VELMORA_FIXTURE_STDERR")) {
    // Append mode keeps what earlier runs wrote to the same file.
    if (std::freopen(log, "a", stderr) == nullptr) return 1;
  }
  // The program name stays in the list as its first element; the options are found by their text
  // and not by position.
  std::vector<std::string> arguments(argv, argv + argc);
  auto app = webview::AppBuilder()
                 .single_instance([](webview::App& owner, std::vector<std::string> list,
                                     std::string folder) {
                   (void)owner.emit("second-instance",
                                    json{{"arguments", list}, {"folder", folder}});
                 })
                 .setup([arguments](webview::App& owner) { return setup(owner, arguments); })
                 .on_window_event([](webview::App& owner, webview::WindowEvent& event) {
                   // Each window event that arrives here is treated as a close: the window is kept
                   // and hidden, and the page is told, so the fixture lives on in its tray.
                   event.prevent_close();
                   (void)owner.hide_window(event.window_label());
                   (void)owner.emit("window-hidden", event.window_label());
                 })
                 .on_command(&handle_command)
                 .build(fixture_context(), arguments);
  if (!app) {
    std::cerr << "Could not start the fixture " << app.error() << std::endl;
    return 101;
  }
  // Exit requests are refused by default. They pass only once the fixture is managed and its
  // allow_exit is true, which quit, --exit-after-setup and --exit-after-ms each bring about before
  // asking.
  return app->run([](webview::App& owner, webview::RunEvent& event) {
    const auto fixture = owner.state<Fixture>();
    if (!fixture || !fixture->allow_exit) event.prevent_exit();
  });
}
