// The one shared update state: the status the updates page shows (`UpdateStatus`), the tray item
// `updates` whose text follows it, the single-operation lock that lets one update check or one
// update hand-off run at a time, and the offer of the last check that reached the feed. Built at
// start-up by `initial_update_state`; changed by the update checks and the update hand-off.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velmora/runtime/async_mutex.hpp"
#include "velmora/update/feed.hpp"
#include "velmora/win/environment.hpp"

namespace velmora::desktop {

// The event that carries an `UpdateStatus` to every window at each phase change.
inline constexpr std::string_view update_state_event = "update-state";

inline constexpr std::string_view update_operation_running_text = "An update operation is already running.";

enum class UpdatePhase { idle, checking, current, available, downloading, installing, error };

// The phase's word in the status record: "idle", "checking", ...
std::string_view phase_name(UpdatePhase phase);

struct UpdateStatus {
  std::string current;                 // the installed version, always the product version
  std::optional<std::string> version;  // offered by the last check that reached the feed
  UpdatePhase phase = UpdatePhase::idle;
  std::string message;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::string> previous_result;  // fixed for the life of the process
};

using UpdateOffer = update::UpdateOffer;

// Sets the text of the tray item `updates`.
using TrayItemText = std::function<void(std::string text)>;

// Sends an application event with its payload to every window (the application's emit).
using EventSink = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

struct Updates {
  explicit Updates(TrayItemText item, UpdateStatus initial) : tray_item(std::move(item)), status(std::move(initial)) {}

  const TrayItemText tray_item;
  // Held only for copies and field stores, never while the tray item is relabelled.
  mutable std::mutex status_lock;
  UpdateStatus status;
  // Only ever tried: a check or hand-off that does not get it refuses at once.
  runtime::AsyncMutex operation_lock;
  // Held only to copy or replace the offer, never together with the status lock.
  mutable std::mutex pending_lock;
  std::optional<UpdateOffer> pending;
};

// The state at start: runs `collect_update_results` (which also removes finished update folders)
// and builds the initial status. Neither relabels the tray item nor sends an event.
std::shared_ptr<Updates> initial_update_state(TrayItemText tray_item, const win::Environment& environment);

// Stores the phase and message, relabels the tray item and sends `update-state`; failures of
// either are ignored. Callers hold the operation lock.
void set_update_phase(Updates& updates, const EventSink& events, UpdatePhase phase, std::string message);

// A copy of the status, taken under the status lock: the answer of `update_status`.
UpdateStatus current_update_status(const Updates& updates);

UpdateStatus clone_update_status(const UpdateStatus& status);

// The JSON object of `update_status` and `update-state`, keys in their fixed order.
nlohmann::ordered_json serialize_update_status(const UpdateStatus& status);

// The tray label for a new phase and message with the stored version.
std::string update_tray_label(UpdatePhase phase, const std::optional<std::string>& version, std::string_view message);

}  // namespace velmora::desktop
