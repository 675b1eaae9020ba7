#include "velmora/desktop/updates/update_state.hpp"

#include "velmora/desktop/build_settings.hpp"
#include "velmora/desktop/updates/update_folders.hpp"

namespace velmora::desktop {
namespace {

constexpr std::string_view not_checked_text = "Updates have not been checked yet.";
constexpr std::string_view checking_label = "Checking for updates…";
constexpr std::string_view check_label = "Check for updates…";

std::string update_to_label(std::string_view version) { return "Update to " + std::string(version) + "…"; }

template <class T>
nlohmann::ordered_json json_or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string_view phase_name(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::idle:
      return "idle";
    case UpdatePhase::checking:
      return "checking";
    case UpdatePhase::current:
      return "current";
    case UpdatePhase::available:
      return "available";
    case UpdatePhase::downloading:
      return "downloading";
    case UpdatePhase::installing:
      return "installing";
    case UpdatePhase::error:
      break;
  }
  return "error";
}

std::shared_ptr<Updates> initial_update_state(TrayItemText tray_item, const win::Environment& environment) {
  UpdateStatus status{
      .current = std::string(product_version),
      .version = std::nullopt,
      .phase = UpdatePhase::idle,
      .message = std::string(not_checked_text),
      .downloaded = 0,
      .total = std::nullopt,
      .previous_result = collect_update_results(environment),
  };
  return std::make_shared<Updates>(std::move(tray_item), std::move(status));
}

std::string update_tray_label(UpdatePhase phase, const std::optional<std::string>& version, std::string_view message) {
  switch (phase) {
    case UpdatePhase::checking:
      return std::string(checking_label);
    case UpdatePhase::downloading:
    case UpdatePhase::installing:
      return std::string(message);
    case UpdatePhase::error:
    case UpdatePhase::available:
      if (version) return update_to_label(*version);
      break;
    case UpdatePhase::idle:
    case UpdatePhase::current:
      break;
  }
  return std::string(check_label);
}

void set_update_phase(Updates& updates, const EventSink& events, UpdatePhase phase, std::string message) {
  std::unique_lock lock(updates.status_lock);
  updates.status.phase = phase;
  updates.status.message = std::move(message);
  std::string label = update_tray_label(phase, updates.status.version, updates.status.message);
  const UpdateStatus copy = clone_update_status(updates.status);
  // Released before relabelling: the main thread, which carries out the relabel, may be waiting
  // for this lock inside `update_status`.
  lock.unlock();

  // A failed relabel or event is ignored: the stored status keeps the change.
  try {
    if (updates.tray_item) updates.tray_item(std::move(label));
  } catch (const std::exception&) {
  }
  try {
    if (events) events(update_state_event, serialize_update_status(copy));
  } catch (const std::exception&) {
  }
}

UpdateStatus current_update_status(const Updates& updates) {
  std::lock_guard lock(updates.status_lock);
  return clone_update_status(updates.status);
}

UpdateStatus clone_update_status(const UpdateStatus& status) { return status; }

nlohmann::ordered_json serialize_update_status(const UpdateStatus& status) {
  nlohmann::ordered_json json;
  json["current"] = status.current;
  json["version"] = json_or_null(status.version);
  json["phase"] = phase_name(status.phase);
  json["message"] = status.message;
  json["downloaded"] = status.downloaded;
  json["total"] = json_or_null(status.total);
  json["previousResult"] = json_or_null(status.previous_result);
  return json;
}

}  // namespace velmora::desktop
