// Everything the application exchanges with the outside mount program VelmoraMount.Windows.exe:
// where it is found, the command lines and environments of a normal mount and of a temporary
// session, the JSON event lines it writes, the "stop" control line, the readiness wait of a normal
// mount and its stop. `ActiveMount` is the running normal mount that `DesktopState` holds. The
// mount key and secret travel only in the program's environment.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/desktop/account/records.hpp"
#include "velmora/desktop/settings/settings.hpp"
#include "velmora/runtime/child_process.hpp"
#include "velmora/runtime/line_reader.hpp"
#include "velmora/runtime/task.hpp"
#include "velmora/win/environment.hpp"

namespace velmora::desktop {

inline constexpr std::string_view mount_program_file_name = "VelmoraMount.Windows.exe";

// The control line that asks the program to finish and end; its input is closed after it.
inline constexpr std::string_view stop_control_line = "stop";

// How long a start waits for "mounted", then, after a failed start, for the program to end.
inline constexpr std::chrono::seconds mount_ready_limit{45};
inline constexpr std::chrono::seconds failed_start_exit_limit{45};
// How long a stop waits for the program to end after the control line.
inline constexpr std::chrono::seconds mount_stop_limit{90};

// How many error sentences of a running mount reach the page within one window. A program that
// floods its output with errors must not bury the page in events faster than it can show them;
// what a flood sends beyond that is summed up by its newest sentence once the window has passed.
inline constexpr std::size_t mount_errors_per_window = 10;
inline constexpr std::chrono::seconds mount_error_window{1};

struct MountErrorPace {
  std::size_t sentences = mount_errors_per_window;
  runtime::Clock::duration window = mount_error_window;
};

// The limits the waits of this module take; tests pass short ones.
struct MountLimits {
  runtime::Clock::duration ready = mount_ready_limit;
  runtime::Clock::duration failed_start_exit = failed_start_exit_limit;
  runtime::Clock::duration stop = mount_stop_limit;
  MountErrorPace errors{};
};

// Receives the sentences of the error events the program reports after it has mounted, as many as
// a `MountErrorPace` lets through.
using MountErrorSink = std::function<void(const std::string& sentence)>;

// One event line of the program's output, as far as it is read: its `event` text and, when it is
// text, its `message`.
struct HelperEvent {
  std::string event;
  std::optional<std::string> message;
};

// The event of a line; none for a line that is not a JSON object with a text `event`.
std::optional<HelperEvent> parse_helper_event(std::string_view line);

// The running normal mount. Releasing it never stops the program.
struct ActiveMount {
  runtime::Child child;  // its standard input is held for the control line until a stop
  Server server;         // with the mount key and secret
  std::string cache;     // the per-server cache folder given as "--cache"
  std::string drive;     // the drive setting at start
};

// The program beside the running executable; fails with "Cannot locate the mount helper.".
std::expected<std::string, std::string> mount_program_path(const win::Environment& environment);

// The volume label: the name's first 32 Unicode characters.
std::string volume_label(std::string_view server_name);

// The per-server cache folder: the cache folder joined with the server id.
std::string server_cache_folder(std::string_view cache_directory, std::string_view server_id);

// The command of a normal mount: the options in their fixed order, the key and secret in the
// environment. `program` is the Windows-form path.
runtime::ChildCommand normal_mount_command(std::string_view program, std::string_view address, const Server& server,
                                           const Settings& settings);

// The command of a temporary session: "--admin-link", "--events-json", the link and the session
// root in the environment.
runtime::ChildCommand temporary_session_command(std::string_view program, std::string_view link,
                                                std::string_view session_root);

// Starts the program of either command (its Windows-form program path mapped to the host); none
// when it cannot be started.
std::optional<runtime::Child> launch_mount_program(const runtime::Executor& executor,
                                                   const runtime::ChildCommand& command);

// Starts a normal mount and waits for it to report the drive ready; then its event reader runs on
// its own and the new record is returned. A start that does not become ready closes the program's
// input, waits a while for it to end and leaves it running.
runtime::Task<std::expected<ActiveMount, std::string>> start_mount(MountErrorSink errors, std::string_view program,
                                                                    std::string_view address, const Server& server,
                                                                    const Settings& settings, MountLimits limits = {});

// Reads event lines until the program reports the drive mounted or fails.
runtime::Task<std::expected<void, std::string>> wait_for_mount_ready(runtime::LineReader& reader);

// The next line of a running program's output, none once the output has ended or failed. A line
// that is too long or not UTF-8 is skipped: the reader reads on, so that the program's later
// lines still count and its writes never meet a closed pipe.
runtime::Task<std::optional<std::string>> read_event_line(runtime::LineReader& reader);

// Reads the rest of a normal mount's output until it ends and hands the error sentences to
// `errors`, as many as `pace` lets through.
runtime::Task<void> read_mount_events(MountErrorSink errors, runtime::LineReader reader, MountErrorPace pace = {});

// Stops the mount in the slot: the control line, then up to `limit` for the program to end. The
// slot is emptied only once the program has ended; then the cache is checked for unsaved edits.
runtime::Task<std::expected<void, std::string>> stop_mount(std::optional<ActiveMount>& mount,
                                                           runtime::Clock::duration limit = mount_stop_limit);

// Without waiting: empties the slot when the program has ended. Fails with "Cannot check mount
// status." when that cannot be told.
std::expected<void, std::string> drop_exited_mount(std::optional<ActiveMount>& mount);

}  // namespace velmora::desktop
