/*
 * Runs the mount program as a child process and talks to it through JSON lines on its output and
 * one control line on its input. start_mount builds the command, launches the program and waits
 * until it reports itself mounted. The line reader then passes to a background task that hands
 * later errors to the page at a limited pace, while the child itself stays in the ActiveMount
 * record. stop_mount and drop_exited_mount empty the caller's slot only once the program has
 * ended, so a filled slot means that no end has been seen yet.
 */
#include "velmora/desktop/mount/mount.hpp"

#include <utility>
#include <vector>

#include "velmora/desktop/outcome.hpp"
#include "velmora/desktop/settings/cache_rules.hpp"
#include "velmora/json/record_reader.hpp"
#include "velmora/runtime/runtime.hpp"
#include "velmora/text/utf8.hpp"
#include "velmora/win/drive_table.hpp"
#include "velmora/win/paths.hpp"

namespace velmora::desktop {
namespace {

constexpr std::string_view locate_failed_text = "Cannot locate the mount helper.";
constexpr std::string_view launch_failed_text = "Cannot launch the mount helper. Reinstall Ferrowind Mount.";
constexpr std::string_view no_status_channel_text = "Mount helper did not provide a status channel.";
constexpr std::string_view exited_before_mount_text = "The mount helper exited before mounting the server.";
constexpr std::string_view read_status_failed_text = "Cannot read mount status.";
constexpr std::string_view mount_failed_text = "Mount failed.";
constexpr std::string_view timed_out_text = "Timed out connecting to the server.";
constexpr std::string_view operation_failed_text = "A mount operation failed.";
constexpr std::string_view stop_timed_out_text =
    "Still waiting for the mount to finish saving. Try again shortly; the mount has not been killed.";
constexpr std::string_view exit_status_failed_text = "Cannot read the mount exit status.";
constexpr std::string_view check_status_failed_text = "Cannot check mount status.";

constexpr std::string_view mounted_event = "mounted";
constexpr std::string_view error_event = "error";

constexpr std::size_t volume_label_characters = 32;

// The options of a normal mount; the mount root is always the server's root.
constexpr std::string_view mount_subcommand = "mount";
constexpr std::string_view mount_root = "/";
constexpr std::string_view read_only_option = "--read-only";

// The environment variables the program reads.
constexpr std::string_view key_variable = "VELMORA_KEY";
constexpr std::string_view secret_variable = "VELMORA_SECRET";
constexpr std::string_view admin_link_variable = "VELMORA_ADMIN_LINK";
constexpr std::string_view session_root_variable = "VELMORA_STAFF_SESSION_ROOT";

// UTF-8 continuation bytes have the form 10xxxxxx. In the two bytes C3 A9, A9 masks to 80 and is
// one, while C3 masks to C0 and starts the character.
bool is_continuation_byte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0U) == 0x80U; }

// Counts the sentences handed on in the current window of a `MountErrorPace`.
class ErrorWindow {
 public:
  explicit ErrorWindow(MountErrorPace pace) : pace_(pace) {}

  // Whether a sentence may go now; counts it when it may.
  bool admits(runtime::Clock::time_point now) {
    // A window opens with the first sentence after the last one passed, not on a fixed grid. At 3
    // sentences per 10 seconds, with a window opened at second 0, sentences at 0, 1 and 2 go, one
    // at 4 is refused, and one at 10 opens the next window.
    if (has_passed(now)) {
      opened_ = now;
      handed_on_ = 0;
    }
    if (handed_on_ >= pace_.sentences) return false;
    ++handed_on_;
    return true;
  }

  runtime::Clock::duration until_next(runtime::Clock::time_point now) const { return opened_ + pace_.window - now; }
  bool has_passed(runtime::Clock::time_point now) const { return now - opened_ >= pace_.window; }

 private:
  MountErrorPace pace_;
  runtime::Clock::time_point opened_{};
  std::size_t handed_on_ = 0;
};

// An exception from the sink must not leave here: it would end read_mount_events, and the
// program's output would no longer be read.
void hand_on(const MountErrorSink& errors, const std::string& sentence) {
  try {
    errors(sentence);
  } catch (...) {
    // A failure to tell the page is not the mount's failure.
  }
}

// The next line, or, while a sentence is held back, none when the window passes first.
runtime::Task<std::optional<std::optional<std::string>>> next_event_line(runtime::LineReader& reader,
                                                                         const ErrorWindow& window, bool holding) {
  // The two layers of the result mean different things: an empty outer value says the window
  // passed, an empty inner one that there are no more lines. With nothing held back there is
  // nothing to send later, so the read may wait without limit.
  if (!holding) {
    auto line = co_await read_event_line(reader);
    co_return std::optional<std::optional<std::string>>(std::move(line));
  }
  auto in_time = co_await runtime::with_time_limit(read_event_line(reader), window.until_next(runtime::Clock::now()));
  co_return in_time;
}

std::string unsaved_edits_after_stop_text(std::string_view cache) {
  return "The drive is disconnected, but unsaved edits remain in " + text::to_valid_utf8(cache) +
         ". Keep this folder and recover these edits before changing cache location.";
}

}  // namespace

// None for a line that is not a JSON object with a string "event"; callers skip such lines. A
// "message" of another type is dropped without refusing the event, so an error whose message is 5
// still counts and gets the caller's default sentence.
std::optional<HelperEvent> parse_helper_event(std::string_view line) {
  auto document = json::parse_document(line);
  if (!document || !document->is_object()) return std::nullopt;
  const auto event = document->find("event");
  if (event == document->end() || !event->is_string()) return std::nullopt;
  HelperEvent helper_event{event->get<std::string>(), std::nullopt};
  if (const auto message = document->find("message"); message != document->end() && message->is_string()) {
    helper_event.message = message->get<std::string>();
  }
  return helper_event;
}

// The program is expected in the folder of the running executable. Whether it exists is not
// checked here.
std::expected<std::string, std::string> mount_program_path(const win::Environment& environment) {
  auto executable = environment.executable_path();
  if (!executable) return failure(locate_failed_text);
  auto folder = win::parent_path(*executable);
  if (!folder) return failure(locate_failed_text);
  return win::join_path(*folder, mount_program_file_name);
}

// Cuts only where a new character starts, so no UTF-8 sequence is split. For 33 two-byte
// characters, the byte at index 64 starts the 33rd, and the first 64 bytes are returned. A name of
// exactly 32 characters comes back whole.
std::string volume_label(std::string_view server_name) {
  std::size_t characters = 0;
  for (std::size_t index = 0; index < server_name.size(); ++index) {
    if (is_continuation_byte(server_name[index])) continue;
    if (characters == volume_label_characters) return std::string(server_name.substr(0, index));
    ++characters;
  }
  return std::string(server_name);
}

// start_mount uses this both for the program's argument and for the record, so stop_mount looks
// for unsaved edits in the folder the program was given.
std::string server_cache_folder(std::string_view cache_directory, std::string_view server_id) {
  return win::join_path(cache_directory, server_id);
}

// The server's key and secret travel in the environment and so do not appear among the arguments.
// The input is piped because stop_mount later sends its control line there.
runtime::ChildCommand normal_mount_command(std::string_view program, std::string_view address, const Server& server,
                                           const Settings& settings) {
  std::vector<std::string> arguments = {
      std::string(mount_subcommand),
      "--url", std::string(address),
      "--root", std::string(mount_root),
      "--drive", settings.drive,
      "--label", volume_label(server.name),
      "--control-stdin",
      "--events-json",
      "--cache", server_cache_folder(settings.cache_directory, server.id),
  };
  if (settings.read_only) arguments.emplace_back(read_only_option);
  return runtime::ChildCommand{
      .program = std::string(program),
      .arguments = std::move(arguments),
      .added_environment = {{std::string(key_variable), server.key}, {std::string(secret_variable), server.secret}},
      .input = runtime::ChildInput::piped,
  };
}

// The link is passed in the environment; the `--admin-link` argument carries no value.
runtime::ChildCommand temporary_session_command(std::string_view program, std::string_view link,
                                                std::string_view session_root) {
  return runtime::ChildCommand{
      .program = std::string(program),
      .arguments = {"--admin-link", "--events-json"},
      .added_environment = {{std::string(admin_link_variable), std::string(link)},
                            {std::string(session_root_variable), std::string(session_root)}},
      .input = runtime::ChildInput::piped,
  };
}

std::optional<runtime::Child> launch_mount_program(const runtime::Executor& executor,
                                                   const runtime::ChildCommand& command) {
  auto host_program = win::host_path(command.program.string());
  if (!host_program) return std::nullopt;
  // The path is replaced in a copy, since the caller's command is const.
  runtime::ChildCommand host_command = command;
  host_command.program = *host_program;
  auto child = runtime::Child::start(executor, host_command);
  if (!child) return std::nullopt;
  return std::move(*child);
}

runtime::Task<std::expected<ActiveMount, std::string>> start_mount(MountErrorSink errors, std::string_view program,
                                                                    std::string_view address, const Server& server,
                                                                    const Settings& settings, MountLimits limits) {
  // 1, 2. Build the command and start the program.
  const auto executor = co_await runtime::current_executor();
  auto child = launch_mount_program(executor, normal_mount_command(program, address, server, settings));
  if (!child) co_return failure(launch_failed_text);

  // 3, 4. Its output, read through one buffered line reader from here on. Without one the record
  // is released, which closes the program's input and leaves it running.
  auto reader = child->take_output();
  if (!reader) co_return failure(no_status_channel_text);

  // 5. The readiness wait.
  auto ready = co_await runtime::with_time_limit(wait_for_mount_ready(*reader), limits.ready);

  // 6. Ready: the reader task keeps the lines already buffered.
  if (ready && *ready) {
    // The task is not awaited. It owns the sink and the reader, so it can outlast this call and
    // runs until the output ends.
    runtime::spawn(executor, read_mount_events(std::move(errors), std::move(*reader), limits.errors));
    co_return ActiveMount{std::move(*child), server, server_cache_folder(settings.cache_directory, server.id),
                          settings.drive};
  }

  // 7. Not ready: close its input without the control line, give it a while to end, and release
  // it whatever that gives.
  child->close_input();
  (void)co_await child->wait_for_exit(limits.failed_start_exit);
  // An empty outer value means the time limit ran out. Otherwise the wait itself failed, and its
  // error already holds the sentence to show.
  if (!ready) co_return failure(timed_out_text);
  co_return std::unexpected(std::move(ready->error()));
}

// Has no time limit of its own; start_mount sets one around it. Lines that are no event, and
// events other than the two known here, are skipped. Any read error ends the wait, whereas
// read_event_line goes on after some.
runtime::Task<std::expected<void, std::string>> wait_for_mount_ready(runtime::LineReader& reader) {
  for (;;) {
    auto line = co_await reader.read_line();
    if (!line) co_return failure(read_status_failed_text);
    if (!*line) co_return failure(exited_before_mount_text);
    auto event = parse_helper_event(**line);
    if (!event) continue;
    if (event->event == mounted_event) co_return std::expected<void, std::string>{};
    if (event->event == error_event) co_return failure(event->message.value_or(std::string(mount_failed_text)));
  }
}

// Only a failed read or the end of the output gives none. After other read errors the next line is
// tried, so one bad line does not end the error reports of a running mount.
runtime::Task<std::optional<std::string>> read_event_line(runtime::LineReader& reader) {
  for (;;) {
    auto line = co_await reader.read_line();
    if (line) co_return std::move(*line);
    if (line.error() == runtime::LineReadError::read_failed) co_return std::nullopt;
  }
}

// Sends errors at once while the window has room, then holds back only the newest. At 2 sentences
// per 10 seconds, errors A, B, C and D at seconds 0, 1, 3 and 5 send A and B at once; D replaces C
// and goes at second 10, as the first of the next window.
runtime::Task<void> read_mount_events(MountErrorSink errors, runtime::LineReader reader, MountErrorPace pace) {
  ErrorWindow window(pace);
  std::optional<std::string> held;  // the newest sentence beyond the window's share
  for (;;) {
    if (held && window.has_passed(runtime::Clock::now())) {
      (void)window.admits(runtime::Clock::now());
      hand_on(errors, *std::exchange(held, std::nullopt));
    }
    auto line = co_await next_event_line(reader, window, held.has_value());
    if (!line) continue;  // the window passed while the program was quiet
    if (!*line) break;
    auto event = parse_helper_event(**line);
    // Other events are dropped, but they are still read, which keeps the program's output from
    // filling up.
    if (!event || event->event != error_event) continue;
    std::string sentence = event->message.value_or(std::string(operation_failed_text));
    // While a sentence is held, a newer one never overtakes it but replaces it, even if the window
    // has just passed; the next turn of the loop then sends it.
    if (!held && window.admits(runtime::Clock::now())) {
      hand_on(errors, sentence);
    } else {
      held = std::move(sentence);  // while one is held back, the newest takes its place
    }
  }
  // The output has ended, so the last sentence goes out without waiting for the window.
  if (held) hand_on(errors, *held);
}

// A failure does not always mean the mount is still there. After a timeout or an unreadable exit
// status the slot stays filled and the stop can be tried again; after a failed look at the cache,
// or unsaved edits found there, it is already empty. logout therefore tests the slot, not this
// result.
runtime::Task<std::expected<void, std::string>> stop_mount(std::optional<ActiveMount>& mount,
                                                           runtime::Clock::duration limit) {
  // 1. Nothing mounted.
  if (!mount) co_return std::expected<void, std::string>{};

  // 2. The control line, once; a later stop only waits again.
  mount->child.write_line_and_close_input(stop_control_line);

  // 3 to 5. Wait for the end; a program that does not end is never killed here.
  auto exit = co_await mount->child.wait_for_exit(limit);
  if (!exit) co_return failure(exit_status_failed_text);
  // The exit status was readable, but the limit passed before the program ended.
  if (!*exit) co_return failure(stop_timed_out_text);

  // 6. Ended: the slot is emptied, then its cache is looked at for unsaved edits.
  const std::string cache = std::move(mount->cache);
  // The cache path had to be moved out first, because this destroys the record that held it.
  mount.reset();
  auto unsaved = has_recovery_files(cache);
  if (!unsaved) co_return std::unexpected(std::move(unsaved.error()));
  if (*unsaved) co_return std::unexpected(unsaved_edits_after_stop_text(cache));
  co_return std::expected<void, std::string>{};
}

// Checks without waiting. A failed check leaves the slot as it is, since the program may still be
// running.
std::expected<void, std::string> drop_exited_mount(std::optional<ActiveMount>& mount) {
  if (!mount) return {};
  auto exit = mount->child.check_exit();
  if (!exit) return failure(check_status_failed_text);
  if (*exit) mount.reset();
  return {};
}

}  // namespace velmora::desktop
