// The program's side of the command bridge: `invoke_handler` recognises the twenty commands,
// decodes their arguments, runs the four main-thread commands in place and spawns the others as
// tasks, and answers each call once. Also the `snapshot` command's records. Registered with the
// application builder by `app_main`.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/desktop/settings/cache_rules.hpp"
#include "velmora/desktop/settings/settings.hpp"
#include "velmora/desktop/updates/update_state.hpp"
#include "velmora/runtime/task.hpp"
#include "velmora/webview/app.hpp"
#include "velmora/webview/command_call.hpp"

namespace velmora::desktop {

struct Desktop;

enum class ArgumentKind { text, boolean };

struct ArgumentSpec {
  std::string_view key;
  ArgumentKind kind;
};

// The decoded JSON arguments of one call, by key.
class CommandArguments {
 public:
  void add(std::string_view key, std::variant<std::string, bool> value);
  const std::string& text(std::string_view key) const;
  bool flag(std::string_view key) const;

 private:
  std::map<std::string, std::variant<std::string, bool>, std::less<>> values_;
};

// What a command's body receives: the application handle, the managed `Desktop` (for the
// commands that use it) and the decoded arguments.
struct CommandInput {
  webview::App app;
  std::shared_ptr<Desktop> desktop;
  CommandArguments arguments;
};

// A body's outcome: the JSON answer (null for none) or the error sentence the page shows.
using CommandAnswer = std::expected<nlohmann::ordered_json, std::string>;
// Runs to completion on the main thread inside `invoke_handler`.
using MainThreadBody = CommandAnswer (*)(CommandInput& input);
// Runs as a task of the asynchronous runtime.
using TaskBody = runtime::Task<CommandAnswer> (*)(CommandInput input);

// What the bridge needs to know of a command.
struct CommandSpec {
  std::string_view name;
  bool uses_desktop;                        // receives the managed `Desktop`
  std::span<const ArgumentSpec> arguments;  // in the order the command declares them
  std::variant<MainThreadBody, TaskBody> body;

  bool runs_on_main_thread() const { return std::holds_alternative<MainThreadBody>(body); }
};

// The body's answer; an exception of any type that ends it becomes the refusal "The command
// {command} ended unexpectedly.", so that every call is answered and nothing escapes the bridge.
CommandAnswer answer_or_refusal(std::string_view command, const std::function<CommandAnswer()>& body);
runtime::Task<CommandAnswer> answer_or_refusal(std::string_view command, runtime::Task<CommandAnswer> body);

// The twenty commands.
std::span<const CommandSpec> command_specs();

// The command of that exact (case-sensitive) name; none when there is no such command.
const CommandSpec* find_command(std::string_view name);

// Decodes the command's arguments in declared order; the first failure is the framework's
// invalid-args text ("invalid args `retry` for command `initialize`: ...").
std::expected<CommandArguments, std::string> decode_arguments(const CommandSpec& spec,
                                                              const webview::CommandCall& call);

// The command handler registered with the application builder. Runs on the main thread.
webview::CommandDispatch invoke_handler(webview::App& app, webview::CommandCall& call);

// The records of the `snapshot` answer.
struct ServerEntry {
  std::string id;
  std::string name;
  std::string host;
};

struct MountedDrive {
  std::string server;  // display name, not id
  std::string drive;
  std::string cache_directory;
};

struct Snapshot {
  bool authenticated = false;
  std::vector<ServerEntry> servers;  // ascending id
  Settings settings;
  std::vector<LocalDrive> drives;
  std::optional<MountedDrive> mounted;
  std::optional<std::string> connection_message;
  bool write_authorized = false;
  bool pending_revocations = false;
};

// The answer's JSON, keys in the order the page's records declare them; no mount key or secret
// and no `deviceId`.
nlohmann::ordered_json snapshot_json(const Snapshot& snapshot);

// The `snapshot` command's work under the `Desktop` mutex: a mount program that has ended is
// dropped first; fails with "Cannot check mount status." when that cannot be told.
runtime::Task<std::expected<Snapshot, std::string>> take_snapshot(Desktop& desktop);

}  // namespace velmora::desktop
