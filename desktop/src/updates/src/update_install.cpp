#include "velmora/desktop/updates/update_install.hpp"

#include <optional>
#include <utility>

#include "velmora/desktop/outcome.hpp"
#include "velmora/desktop/state/desktop_state.hpp"
#include "velmora/desktop/updates/update_folders.hpp"
#include "velmora/runtime/child_process.hpp"
#include "velmora/runtime/runtime.hpp"
#include "velmora/update/updater.hpp"
#include "velmora/win/drive_table.hpp"
#include "velmora/win/paths.hpp"
#include "velmora/win/processes.hpp"

namespace velmora::desktop {
namespace {

constexpr std::string_view downloading_text = "Downloading update…";
constexpr std::string_view stopping_mounts_text = "Finishing saves and stopping mounts…";
constexpr std::string_view starting_installer_text = "Starting installer…";
// The helper's first line when it has launched the installer.
constexpr std::string_view helper_ready_line = "ready";

// What a failing hand-off undoes, in this order: the `Desktop` mutex, `stopping`, the update
// folder. Also when the task ends by an exception, so that the application is never left stopping.
class HandOffUndo {
 public:
  HandOffUndo(Desktop& desktop, const win::Environment& environment) : desktop_(desktop), environment_(environment) {}
  HandOffUndo(const HandOffUndo&) = delete;
  HandOffUndo& operator=(const HandOffUndo&) = delete;
  ~HandOffUndo() { undo(); }

  void stopping_was_set() { clear_stopping_ = true; }
  void folder_was_prepared(std::string folder) { folder_ = std::move(folder); }
  void state_was_locked(runtime::MutexProtected<DesktopState>::Guard state) { state_.emplace(std::move(state)); }
  DesktopState& state() { return **state_; }

  // The hand-off has succeeded: `stopping` stays set and the folder stays for the helper.
  void keep_all() {
    clear_stopping_ = false;
    folder_.reset();
    state_.reset();
  }

 private:
  void undo() noexcept {
    state_.reset();
    if (clear_stopping_) desktop_.stopping.store(false);
    if (folder_) remove_update_folder(*folder_, environment_);
  }

  Desktop& desktop_;
  const win::Environment& environment_;
  bool clear_stopping_ = false;
  std::optional<std::string> folder_;
  std::optional<runtime::MutexProtected<DesktopState>::Guard> state_;
};

// Step 3: the phase event carries the reset counters.
void start_download_phase(Updates& updates, const EventSink& events) {
  {
    std::lock_guard lock(updates.status_lock);
    updates.status.downloaded = 0;
    updates.status.total.reset();
  }
  set_update_phase(updates, events, UpdatePhase::downloading, std::string(downloading_text));
}

// Step 4, for one piece of the body: the counters, and a progress event when one is due.
void count_piece(Updates& updates, const EventSink& events, ProgressPace& pace,
                 const std::function<runtime::Clock::time_point()>& clock, std::size_t size,
                 std::optional<std::uint64_t> announced) {
  std::optional<UpdateStatus> progress;
  {
    std::lock_guard lock(updates.status_lock);
    updates.status.downloaded += size;
    updates.status.total = announced;
    if (pace.due(clock())) progress = clone_update_status(updates.status);
  }
  if (!progress || !events) return;
  try {
    events(update_state_event, serialize_update_status(*progress));
  } catch (const std::exception&) {
    // A lost progress event changes nothing; the next one carries the counters.
  }
}

// Steps 4 to 6: the verified installer in memory.
runtime::Task<std::expected<std::string, std::string>> download_installer(Updates& updates, const EventSink& events,
                                                                          UpdateOffer offer,
                                                                          const UpdateInstallSettings& settings) {
  offer.time_limit = settings.download_limit;
  update::UpdaterBuilder builder(settings.check.facility);
  if (!builder.endpoint(update_feed_url(settings.check.update_host))) co_return failure(download_failed_text);
  auto updater = builder.build();
  if (!updater) co_return failure(download_failed_text);

  ProgressPace pace(settings.clock(), settings.progress_interval);
  const update::ChunkHandler on_piece = [&](std::string_view piece, std::optional<std::uint64_t> announced) {
    count_piece(updates, events, pace, settings.clock, piece.size(), announced);
  };
  try {
    auto installer = co_await runtime::spawn_blocking([&] { return updater->download(offer, on_piece, settings.download_size_limit); });
    if (!installer) co_return failure(download_failed_text);
    auto verified = co_await runtime::spawn_blocking([&] { return updater->verify(*installer, offer); });
    if (!verified) co_return failure(download_failed_text);
    co_return std::move(*installer);
  } catch (const std::exception&) {
    co_return failure(download_failed_text);
  }
}

// Steps 10 to 12: no browser sign-in and no temporary session is left, nor any of their files.
// Once every session has ended, a sweep that fails does not hold the hand-off: it would fail the
// same way at every attempt, and an update leaves the session folders as they are.
runtime::Task<std::expected<void, std::string>> stop_sign_in_and_sessions(HandOff& hand_off,
                                                                         const UpdateInstallSettings& settings) {
  if (auto cleaned = co_await wait_for_sign_in_cleanup(hand_off.desktop.sign_in, settings.sign_in_cleanup);
      !cleaned) {
    co_return std::unexpected(std::move(cleaned.error()));
  }
  if (auto stopped = co_await stop_temporary_sessions(hand_off.sessions, settings.temporary_stop); !stopped) {
    co_return std::unexpected(std::move(stopped.error()));
  }
  auto swept = co_await runtime::spawn_blocking([&] { return sweep_temporary_sessions(hand_off.sessions); });
  if (swept && *swept) co_return failure(session_files_left_text);
  co_return std::expected<void, std::string>{};
}

bool is_ready_line(const std::optional<runtime::LineRead>& line) {
  return line && line->has_value() && line->value() && *line->value() == helper_ready_line;
}

// Steps 16 to 20: the helper started from the update folder and its first line read.
runtime::Task<std::expected<void, std::string>> run_helper(const std::string& folder,
                                                          const UpdateInstallSettings& settings) {
  auto executable = settings.environment.executable_path();
  if (!executable) co_return failure(installed_application_missing_text);

  auto helper = win::host_path(win::join_path(folder, helper_file_name));
  if (!helper) co_return failure(helper_not_started_text);
  const runtime::ChildCommand command{
      .program = *helper,
      .arguments = {std::to_string(win::current_process_id()), *executable},
      .added_environment = {},
      .input = runtime::ChildInput::null_device,
  };
  auto child = runtime::Child::start(co_await runtime::current_executor(), command);
  if (!child) co_return failure(helper_not_started_text);
  auto output = child->take_output();
  if (!output) co_return failure(helper_status_unreadable_text);

  // The elevation prompt the helper raises falls into this wait, hence its generous limit.
  const auto line = co_await runtime::with_time_limit(output->read_line(), settings.helper_status);
  if (is_ready_line(line)) co_return std::expected<void, std::string>{};
  // A helper that said nothing in time is ended, so that it cannot start the installer once the
  // hand-off has given up on it and removed the update folder it runs from.
  if (!line) (void)child->terminate();
  // Nothing more is read: a helper that goes on writing must find its output closed rather than
  // wait on a full pipe while the application waits for its end.
  output.reset();
  // A helper still running after the limit is left to itself; its end changes nothing here.
  (void)co_await child->wait_for_exit(settings.helper_exit);
  co_return failure(installer_not_started_text);
}

// Steps 4 to 20; the caller sets phase error with a failure's sentence.
runtime::Task<std::expected<void, std::string>> hand_over(HandOff& hand_off, UpdateOffer offer,
                                                         const UpdateInstallSettings& settings) {
  // 4. to 6.
  auto installer = co_await download_installer(hand_off.updates, hand_off.events, std::move(offer), settings);
  if (!installer) co_return std::unexpected(std::move(installer.error()));

  // 7. Whoever set `stopping` first goes on; the other refuses and leaves the flag alone.
  bool was_stopping = false;
  if (!hand_off.desktop.stopping.compare_exchange_strong(was_stopping, true)) {
    co_return failure(already_stopping_text);
  }
  HandOffUndo undo(hand_off.desktop, settings.environment);
  undo.stopping_was_set();

  // 8. The installer reaches the disk only now, verified.
  auto folder = co_await runtime::spawn_blocking(
      [&] { return prepare_update_folder(*installer, settings.environment); });
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  undo.folder_was_prepared(*folder);
  installer->clear();
  installer->shrink_to_fit();

  // 9. to 12.
  set_update_phase(hand_off.updates, hand_off.events, UpdatePhase::installing, std::string(stopping_mounts_text));
  if (auto stopped = co_await stop_sign_in_and_sessions(hand_off, settings); !stopped) co_return stopped;

  // 13. Held through the helper's start and the elevation prompt, until the exit request.
  undo.state_was_locked(co_await hand_off.desktop.state.lock());

  // 14. Unlike the exit sequence, the hand-off leaves the reconnect state as it is.
  if (auto stopped = co_await stop_mount(undo.state().mount, settings.mount_stop); !stopped) co_return stopped;

  // 15. to 20.
  set_update_phase(hand_off.updates, hand_off.events, UpdatePhase::installing, std::string(starting_installer_text));
  if (auto ready = co_await run_helper(*folder, settings); !ready) co_return ready;

  // 19. `stopping` stays set, the folder stays for the helper, and the mutex goes after the
  // exit request.
  hand_off.desktop.exiting.store(true);
  if (hand_off.exit_application) hand_off.exit_application();
  undo.keep_all();
  co_return std::expected<void, std::string>{};
}

}  // namespace

bool ProgressPace::due(runtime::Clock::time_point now) {
  if (now < last_ || now - last_ < interval_) return false;
  last_ = now;
  return true;
}

runtime::Task<std::expected<void, std::string>> install_update(HandOff hand_off, UpdateInstallSettings settings) {
  // 1. Only one check or hand-off at a time; the lock goes last.
  auto operation = hand_off.updates.operation_lock.try_lock();
  if (!operation) co_return failure(update_operation_running_text);

  // 2. A copy: the offer stays for a retry whatever happens.
  std::optional<UpdateOffer> offer;
  {
    std::lock_guard lock(hand_off.updates.pending_lock);
    offer = hand_off.updates.pending;
  }
  if (!offer) co_return failure(no_offer_text);

  // 3.
  start_download_phase(hand_off.updates, hand_off.events);

  // 4. to 20. Whatever ends the hand-off, what it did is undone before the phase changes.
  std::expected<void, std::string> handed_over = failure(installer_not_started_text);
  try {
    handed_over = co_await hand_over(hand_off, std::move(*offer), settings);
  } catch (const std::exception&) {
    // Out of memory, say: the application goes on unchanged.
  }
  if (!handed_over) set_update_phase(hand_off.updates, hand_off.events, UpdatePhase::error, handed_over.error());
  co_return handed_over;
}

}  // namespace velmora::desktop
