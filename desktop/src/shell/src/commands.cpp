/*
 * Receives command calls from the page and answers each with a JSON value or an error text.
 * `invoke_handler` looks the name up in a constant table, whose entry says whether the `Desktop`
 * state is needed, which arguments to decode and which body to run. A plain function body runs
 * inside the call, a coroutine body is started as a task; both get their input from
 * `command_input`, run behind a catch-all and end in `answer`. The bodies are thin: they fetch
 * further managed state, call the operation that does the work and turn its result into an answer.
 */
#include "velmora/desktop/shell/commands.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "velmora/desktop/account/saved_session.hpp"
#include "velmora/desktop/mount/connection_commands.hpp"
#include "velmora/desktop/mount/health.hpp"
#include "velmora/desktop/oauth/login.hpp"
#include "velmora/desktop/outcome.hpp"
#include "velmora/desktop/settings/settings_commands.hpp"
#include "velmora/desktop/shell/exit.hpp"
#include "velmora/desktop/shell/licenses.hpp"
#include "velmora/desktop/state/desktop_state.hpp"
#include "velmora/desktop/temporary/temporary.hpp"
#include "velmora/desktop/updates/update_install.hpp"
#include "velmora/text/utf8.hpp"
#include "velmora/win/environment.hpp"
#include "velmora/win/files.hpp"
#include "velmora/win/paths.hpp"

namespace velmora::desktop {
namespace {

// The name of the `Desktop` input in the framework's state-not-managed text.
constexpr std::string_view desktop_field = "desktop";
constexpr std::string_view snapshot_platform = "windows";

// The refusal of a body that ended with an exception; the exception's own text is never passed on,
// as it could carry a token or a key.
std::string ended_unexpectedly(std::string_view command) {
  // For `login` the page receives "The command login ended unexpectedly."
  return "The command " + std::string(command) + " ended unexpectedly.";
}

// --- Bodies within this build -------------------------------------------------------------

// Cancels a pending browser sign-in; answers at once.
CommandAnswer cancel_login(CommandInput& input) {
  // `input.desktop` needs no null test here: the table entry asks for `Desktop`, so
  // `command_input` has already refused the call when that state is missing. The other bodies that
  // use it without a test rely on the same rule.
  cancel_browser_sign_in(input.desktop->sign_in);
  return nullptr;
}

CommandAnswer license_notices_command(CommandInput&) {
  // The notice files are read inside the call, as this body is a plain function and not a task.
  auto notices = license_notices(win::Environment::process());
  if (!notices) return failure(std::move(notices.error()));
  auto answer = nlohmann::ordered_json::array();
  for (const auto& notice : *notices) answer.push_back(license_notice_json(notice));
  return answer;
}

CommandAnswer open_license_link_command(CommandInput& input) {
  // The key must be spelled as in `open_license_link_arguments`, because `text` does not check
  // that it exists. The opener is left at its default, which goes to the Windows shell.
  auto opened = open_license_link(input.arguments.text("id"));
  if (!opened) return failure(std::move(opened.error()));
  return nullptr;
}

// --- Update commands ---------------------------------------------------------------------

constexpr std::string_view updates_field = "updates";

// The table's flag covers `Desktop` alone, so a body that needs other managed state fetches and
// tests it itself.
CommandAnswer update_status(CommandInput& input) {
  const auto updates = input.app.state<Updates>();
  if (!updates) return failure(webview::state_not_managed_text(updates_field, "update_status"));
  return serialize_update_status(current_update_status(*updates));
}

// Takes its input by value, like the other coroutine bodies, because the body can be suspended and
// must own what it uses afterwards. Null says that the check ended without an error; its findings
// are not part of the answer.
runtime::Task<CommandAnswer> check_updates(CommandInput input) {
  const auto updates = input.app.state<Updates>();
  const auto settings = input.app.state<UpdateCheckSettings>();
  if (!updates || !settings) co_return failure(webview::state_not_managed_text(updates_field, "check_updates"));
  auto checked = co_await check_for_updates(*updates, event_sink_of(input.app), *settings);
  if (!checked) co_return failure(std::move(checked.error()));
  co_return nullptr;
}

// Needs four managed states and refuses before any work when one is absent. `Desktop` is fetched
// here and not through the table, whose entry has `false`. The local handles stay in the coroutine
// frame until the installation step has ended.
runtime::Task<CommandAnswer> install_update_command(CommandInput input) {
  const auto updates = input.app.state<Updates>();
  const auto settings = input.app.state<UpdateCheckSettings>();
  const auto desktop = input.app.state<Desktop>();
  const auto sessions = input.app.state<Sessions>();
  if (!updates || !settings || !desktop || !sessions) {
    co_return failure(webview::state_not_managed_text(updates_field, "install_update"));
  }
  const webview::App app = input.app;
  // The exit callback captures its own copy of the application handle, so it does not depend on
  // this frame.
  HandOff hand_off{*updates, event_sink_of(app), *desktop, *sessions, [app] { app.exit(0); }};
  // Named, not built inside the co_await: GCC 12 destroys such a temporary twice.
  UpdateInstallSettings install_settings{.check = *settings};
  auto installed = co_await install_update(std::move(hand_off), std::move(install_settings));
  if (!installed) co_return failure(std::move(installed.error()));
  co_return nullptr;
}

runtime::Task<CommandAnswer> login_command(CommandInput input) {
  // A named local, so that the context stays alive in the coroutine frame while `login` is
  // suspended.
  const LoginContext context = app_login_context(input.app);
  auto signed_in = co_await login(context, *input.desktop, input.arguments.flag("readOnly"));
  if (!signed_in) co_return failure(std::move(signed_in.error()));
  co_return nullptr;
}

// --- Connection, settings, drive and health commands -------------------------------------

CommandAnswer null_or_text(std::expected<void, std::string> outcome) {
  // Success carries no value, so the page gets null; an error text is passed on unchanged.
  if (!outcome) return failure(std::move(outcome.error()));
  return nullptr;
}

runtime::Task<CommandAnswer> initialize_command(CommandInput input) {
  // Kept in the frame across the `co_await`, as in the connection commands below.
  const auto context = app_connection_command_context(input.app);
  co_return null_or_text(co_await initialize(context, *input.desktop, input.arguments.flag("retry")));
}

runtime::Task<CommandAnswer> mount_server_command(CommandInput input) {
  const auto context = app_connection_command_context(input.app);
  co_return null_or_text(co_await mount_server(context, *input.desktop, input.arguments.text("server")));
}

runtime::Task<CommandAnswer> disconnect_command(CommandInput input) {
  const auto context = app_connection_command_context(input.app);
  co_return null_or_text(co_await disconnect(context, *input.desktop));
}

runtime::Task<CommandAnswer> logout_command(CommandInput input) {
  const auto context = app_connection_command_context(input.app);
  co_return null_or_text(co_await logout(context, *input.desktop));
}

runtime::Task<CommandAnswer> refresh_servers_command(CommandInput input) {
  const auto context = app_connection_command_context(input.app);
  co_return null_or_text(co_await refresh_servers(context, *input.desktop));
}

runtime::Task<CommandAnswer> retry_revocations_command(CommandInput input) {
  co_return null_or_text(co_await retry_revocations(*input.desktop));
}

constexpr std::string_view sessions_field = "sessions";

runtime::Task<CommandAnswer> save_settings_command(CommandInput input) {
  // `Sessions` is not covered by the table's flag and is tested before the arguments are used.
  const auto sessions = input.app.state<Sessions>();
  if (!sessions) co_return failure(webview::state_not_managed_text(sessions_field, "save_settings"));
  // `decode_arguments` has already obtained all five values, so the change carries the full set of
  // settings and not just those that differ.
  SettingsChange change{.cache_directory = input.arguments.text("cacheDirectory"),
                        .drive = input.arguments.text("drive"),
                        .read_only = input.arguments.flag("readOnly"),
                        .start_with_windows = input.arguments.flag("startWithWindows"),
                        .auto_mount = input.arguments.flag("autoMount")};
  co_return null_or_text(co_await save_settings(*input.desktop, *sessions, std::move(change)));
}

// Has three outcomes: an error rejects the call, an empty choice resolves with null, and a chosen
// folder resolves with its path as text.
runtime::Task<CommandAnswer> choose_cache_command(CommandInput input) {
  auto chosen = co_await choose_cache([app = input.app](std::string title) { return app.pick_folder(std::move(title)); });
  if (!chosen) co_return failure(std::move(chosen.error()));
  // The outer test was for an error, this one is for the optional inside; no choice counts as
  // success.
  if (!*chosen) co_return nullptr;
  co_return std::move(**chosen);
}

runtime::Task<CommandAnswer> open_drive_command(CommandInput input) {
  co_return null_or_text(co_await open_drive(*input.desktop));
}

runtime::Task<CommandAnswer> complete_onboarding_command(CommandInput input) {
  // Each callback holds its own copy of the application handle, since the window object is moved
  // into the operation.
  SetupWindow window{.exists = [app = input.app] { return app.has_window(main_window_label); },
                     .hide = [app = input.app] { return app.hide_window(main_window_label); }};
  co_return null_or_text(co_await complete_onboarding(*input.desktop, std::move(window)));
}

runtime::Task<CommandAnswer> health_command(CommandInput input) {
  auto report = co_await mounted_server_health(*input.desktop, health_options());
  if (!report) co_return failure(std::move(report.error()));
  co_return std::move(*report);
}

runtime::Task<CommandAnswer> snapshot(CommandInput input) {
  // Works in two steps: the state is copied under the mutex, and the JSON is built from the copy
  // after the mutex has been released.
  auto snapshot = co_await take_snapshot(*input.desktop);
  if (!snapshot) co_return failure(std::move(snapshot.error()));
  co_return snapshot_json(*snapshot);
}

// The answer null may never reach the page: the application is already ending when it is sent.
runtime::Task<CommandAnswer> exit_app(CommandInput input) {
  // `exit_sequence` requests the exit itself, so this body just reports the result. A failure,
  // such as a stop that is already under way, goes back to the page as text and the application
  // keeps running.
  auto ended = co_await exit_sequence(app_exit_context(input.app), *input.desktop);
  if (!ended) co_return failure(std::move(ended.error()));
  co_return nullptr;
}

// --- The command table ------------------------------------------------------------------

constexpr std::array<ArgumentSpec, 1> login_arguments = {{{"readOnly", ArgumentKind::boolean}}};
constexpr std::array<ArgumentSpec, 1> initialize_arguments = {{{"retry", ArgumentKind::boolean}}};
constexpr std::array<ArgumentSpec, 1> mount_server_arguments = {{{"server", ArgumentKind::text}}};
// Decoded in this order, so the first argument that cannot be read supplies the error text. The
// keys must match those read in `save_settings_command`.
constexpr std::array<ArgumentSpec, 5> save_settings_arguments = {{
    {"cacheDirectory", ArgumentKind::text},
    {"drive", ArgumentKind::text},
    {"readOnly", ArgumentKind::boolean},
    {"startWithWindows", ArgumentKind::boolean},
    {"autoMount", ArgumentKind::boolean},
}};
constexpr std::array<ArgumentSpec, 1> open_license_link_arguments = {{{"id", ArgumentKind::text}}};

// Each entry gives the name, whether `Desktop` is required, the arguments and the body. The body's
// signature selects how it runs: one that returns a `CommandAnswer` directly runs inside the call,
// one that returns a task is started as a task. An entry needs `true` if its body uses
// `input.desktop`. `permission_set` also reads this table, so adding an entry admits that command
// from the main window. The order does not matter to the lookup.
constexpr std::array<CommandSpec, 20> commands = {{
    {"login", true, login_arguments, &login_command},
    {"cancel_login", true, {}, &cancel_login},
    {"logout", true, {}, &logout_command},
    {"health", true, {}, &health_command},
    {"snapshot", true, {}, &snapshot},
    {"exit_app", true, {}, &exit_app},
    {"initialize", true, initialize_arguments, &initialize_command},
    {"disconnect", true, {}, &disconnect_command},
    {"open_drive", true, {}, &open_drive_command},
    {"mount_server", true, mount_server_arguments, &mount_server_command},
    {"choose_cache", false, {}, &choose_cache_command},
    {"save_settings", true, save_settings_arguments, &save_settings_command},
    {"update_status", false, {}, &update_status},
    {"check_updates", false, {}, &check_updates},
    {"install_update", false, {}, &install_update_command},
    {"refresh_servers", true, {}, &refresh_servers_command},
    {"license_notices", false, {}, &license_notices_command},
    {"retry_revocations", true, {}, &retry_revocations_command},
    {"open_license_link", false, open_license_link_arguments, &open_license_link_command},
    {"complete_onboarding", true, {}, &complete_onboarding_command},
}};

// --- Dispatch ---------------------------------------------------------------------------

void answer(const webview::CommandCall& call, CommandAnswer outcome) {
  // Tests the outcome and not the JSON inside it, so an answer of null still resolves the call.
  if (outcome) {
    call.resolve(std::move(*outcome));
  } else {
    call.reject(std::move(outcome.error()));
  }
}

// The inputs of the body, in the order the command declares them: application handle, state,
// JSON arguments.
std::expected<CommandInput, std::string> command_input(const CommandSpec& spec, const webview::App& app,
                                                       const webview::CommandCall& call) {
  // `desktop` stays null for entries that do not ask for it, so their bodies must not use it.
  CommandInput input{app, nullptr, {}};
  // The state comes before the arguments: when both are at fault, the page is told about the
  // state.
  if (spec.uses_desktop) {
    input.desktop = app.state<Desktop>();
    if (!input.desktop) return failure(webview::state_not_managed_text(desktop_field, spec.name));
  }
  auto arguments = decode_arguments(spec, call);
  if (!arguments) return failure(std::move(arguments.error()));
  input.arguments = std::move(*arguments);
  return input;
}

void run_on_main_thread(const CommandSpec& spec, MainThreadBody body, webview::App& app,
                        const webview::CommandCall& call) {
  // The input is built inside the guarded function too, so an exception from decoding is answered
  // in the same way as one from the body. The answer is sent before this returns.
  answer(call, answer_or_refusal(spec.name, [&]() -> CommandAnswer {
           auto input = command_input(spec, app, call);
           if (!input) return failure(std::move(input.error()));
           return body(*input);
         }));
}

// `spec` and `call` are references held across suspensions. That works because `spec` lies in the
// constant table and `call` in the frame of `run_as_task`, which awaits this task.
runtime::Task<CommandAnswer> task_answer(const CommandSpec& spec, TaskBody body, webview::App app,
                                         const webview::CommandCall& call) {
  auto input = command_input(spec, app, call);
  if (!input) co_return failure(std::move(input.error()));
  // The input is moved into the body's own parameter, so the body owns it for as long as it runs.
  co_return co_await body(std::move(*input));
}

// Commands are never cancelled: a task keeps running when the page reloads or hides.
runtime::Task<void> run_as_task(const CommandSpec& spec, TaskBody body, webview::App app,
                                webview::CommandCall call) {
  // `call` is this coroutine's own copy, as the answer may be sent long after `invoke_handler` has
  // returned.
  answer(call, co_await answer_or_refusal(spec.name, task_answer(spec, body, std::move(app), call)));
}

}  // namespace

// A second value for the same key replaces the first.
void CommandArguments::add(std::string_view key, std::variant<std::string, bool> value) {
  values_.insert_or_assign(std::string(key), std::move(value));
}

// The key must be one that the command's specification declares as text: the lookup result is used
// without a test, and a value of the other kind makes `std::get` throw. The reference points into
// this object and is valid no longer than it.
const std::string& CommandArguments::text(std::string_view key) const {
  return std::get<std::string>(values_.find(key)->second);
}

// Has the same precondition as `text`, for a key declared as boolean.
bool CommandArguments::flag(std::string_view key) const {
  return std::get<bool>(values_.find(key)->second);
}

CommandAnswer answer_or_refusal(std::string_view command, const std::function<CommandAnswer()>& body) {
  try {
    return body();
  } catch (...) {
    return failure(ended_unexpectedly(command));
  }
}

runtime::Task<CommandAnswer> answer_or_refusal(std::string_view command, runtime::Task<CommandAnswer> body) {
  try {
    // The await itself is inside the `try`, so an exception that the task hands on after a
    // suspension is caught as well.
    co_return co_await std::move(body);
  } catch (...) {
  }
  // Reached after a caught exception only; the normal path has returned above.
  co_return failure(ended_unexpectedly(command));
}

// The span refers to constant static data, so it stays valid for the life of the process.
std::span<const CommandSpec> command_specs() { return commands; }

// Compares the name exactly, so "Login" does not find `login`. The pointer leads into the constant
// table and needs no release; null means that there is no such command.
const CommandSpec* find_command(std::string_view name) {
  const auto found = std::ranges::find(commands, name, &CommandSpec::name);
  return found == commands.end() ? nullptr : &*found;
}

std::expected<CommandArguments, std::string> decode_arguments(const CommandSpec& spec,
                                                              const webview::CommandCall& call) {
  CommandArguments arguments;
  // Only declared arguments are read; anything else the call carries is ignored. The first failure
  // ends the loop and no partial set is returned.
  for (const auto& argument : spec.arguments) {
    if (argument.kind == ArgumentKind::text) {
      auto value = call.text_argument(argument.key);
      if (!value) return failure(std::move(value.error()));
      arguments.add(argument.key, std::move(*value));
    } else {
      auto value = call.bool_argument(argument.key);
      if (!value) return failure(std::move(value.error()));
      arguments.add(argument.key, *value);
    }
  }
  return arguments;
}

// `handled` means that the command was found and started, not that it succeeded: success or
// failure reaches the page through the call's own answer.
webview::CommandDispatch invoke_handler(webview::App& app, webview::CommandCall& call) {
  const auto* spec = find_command(call.command());
  if (spec == nullptr) return webview::CommandDispatch::not_found;
  if (const auto* body = std::get_if<MainThreadBody>(&spec->body)) {
    run_on_main_thread(*spec, *body, app, call);
  } else {
    // `app` and `call` are copied into the coroutine's parameters here, while the specification is
    // passed by reference because the table outlives the task.
    start_task(app, run_as_task(*spec, std::get<TaskBody>(spec->body), app, call));
  }
  return webview::CommandDispatch::handled;
}

runtime::Task<std::expected<Snapshot, std::string>> take_snapshot(Desktop& desktop) {
  // Held until everything is copied, so that the account, settings and mount in one snapshot
  // belong to the same moment.
  auto state = co_await desktop.state.lock();
  // Must come before `mount` is read below, so that a mount program that has exited is not
  // reported as a mounted drive.
  if (auto checked = drop_exited_mount(state->mount); !checked) co_return failure(std::move(checked.error()));
  Snapshot snapshot;
  snapshot.authenticated = state->account.authenticated;
  for (const auto& [id, server] : state->account.servers) {
    snapshot.servers.push_back({id, server.name, server.host});
  }
  snapshot.settings = state->settings;
  snapshot.drives = list_local_drives();
  if (const auto& mount = state->mount) {
    // The cache path is made valid UTF-8 because it ends up in JSON, and the JSON library by
    // default throws when it serializes ill-formed text.
    snapshot.mounted = MountedDrive{mount->server.name, mount->drive, text::to_valid_utf8(mount->cache)};
  }
  snapshot.connection_message = state->reconnect.message;
  snapshot.write_authorized = session_allows(state->account, false);
  // Only the presence of the file counts; its content is not read here.
  snapshot.pending_revocations =
      win::file_info(win::join_path(desktop.data_dir, revocations_file_name)).has_value();
  state.unlock();
  co_return snapshot;
}

nlohmann::ordered_json snapshot_json(const Snapshot& snapshot) {
  nlohmann::ordered_json json;
  json["platform"] = snapshot_platform;
  json["authenticated"] = snapshot.authenticated;
  // Set to an array first, so that an empty list reaches the page as [] and not as null.
  json["servers"] = nlohmann::ordered_json::array();
  for (const auto& server : snapshot.servers) {
    json["servers"].push_back({{"id", server.id}, {"name", server.name}, {"host", server.host}});
  }
  json["settings"] = settings_page_form(snapshot.settings);
  json["drives"] = nlohmann::ordered_json::array();
  for (const auto& drive : snapshot.drives) {
    // Pairs that start with a string become an object: path "D:" with available true gives
    // {"path": "D:", "available": true}.
    json["drives"].push_back({{"path", drive.path}, {"available", drive.available}});
  }
  // Null is stored first, so the key is present and keeps its place when nothing is mounted.
  json["mounted"] = nullptr;
  if (snapshot.mounted) {
    json["mounted"] = {{"server", snapshot.mounted->server},
                       {"drive", snapshot.mounted->drive},
                       {"cacheDirectory", snapshot.mounted->cache_directory}};
  }
  // Both branches are spelled as JSON values because the conditional operator needs a common type;
  // no message becomes null, not an empty string.
  json["connectionMessage"] = snapshot.connection_message
                                  ? nlohmann::ordered_json(*snapshot.connection_message)
                                  : nlohmann::ordered_json(nullptr);
  json["writeAuthorized"] = snapshot.write_authorized;
  json["pendingRevocations"] = snapshot.pending_revocations;
  return json;
}

}  // namespace velmora::desktop
