#include "velmora/desktop/updates/update_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "test_support.hpp"

namespace velmora::desktop {
namespace {

// A LOCALAPPDATA of its own, removed afterwards.
class LocalAppData {
 public:
  win::Environment environment() const {
    return win::Environment::process().with_variable("LOCALAPPDATA", folder_.host().string());
  }
  const std::filesystem::path& folder() const { return folder_.host(); }

 private:
  win::testing::TemporaryFolder folder_;
};

// What set_update_phase shows: tray labels and update-state payloads, in order.
struct Shown {
  std::vector<std::string> labels;
  std::vector<nlohmann::ordered_json> events;

  TrayItemText tray_item() {
    return [this](std::string text) { labels.push_back(std::move(text)); };
  }
  EventSink sink() {
    return [this](std::string_view event, const nlohmann::ordered_json& payload) {
      EXPECT_EQ(event, "update-state");
      events.push_back(payload);
    };
  }
};

TEST(UpdateState, a_first_start_without_update_folders_answers_the_initial_status_keys_in_order) {
  LocalAppData local;
  Shown shown;
  const auto updates = initial_update_state(shown.tray_item(), local.environment());
  EXPECT_EQ(serialize_update_status(current_update_status(*updates)).dump(),
            R"({"current":"0.3.4","version":null,"phase":"idle","message":"Updates have not been checked yet.",)"
            R"("downloaded":0,"total":null,"previousResult":null})");
  EXPECT_TRUE(shown.labels.empty());
  EXPECT_TRUE(shown.events.empty());
}

TEST(UpdateState, the_previous_result_is_read_at_start_and_kept_through_phase_changes) {
  LocalAppData local;
  const auto folder = local.folder() / "Ferrowind Mount" / "Updates" / "6f1c2a3e-8a77-4c1e-9a55-2d1f0b8e4c11";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "result.txt") << "Ferrowind Mount was updated.";
  Shown shown;
  const auto updates = initial_update_state(shown.tray_item(), local.environment());
  set_update_phase(*updates, shown.sink(), UpdatePhase::error, "Could not check for updates.");
  EXPECT_EQ(current_update_status(*updates).previous_result, "Ferrowind Mount was updated.");
  EXPECT_EQ(shown.events.at(0)["previousResult"], "Ferrowind Mount was updated.");
}

struct LabelCase {
  std::string_view name;
  UpdatePhase phase;
  std::optional<std::string> version;
  std::string_view message;
  std::string_view label;
};

class TrayLabel : public ::testing::TestWithParam<LabelCase> {};

TEST_P(TrayLabel, follows_the_phase_the_version_and_the_message) {
  EXPECT_EQ(update_tray_label(GetParam().phase, GetParam().version, GetParam().message), GetParam().label);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrayLabel,
    ::testing::Values(
        LabelCase{"checking", UpdatePhase::checking, "0.3.5", "Checking for updates…", "Checking for updates…"},
        LabelCase{"downloading", UpdatePhase::downloading, "0.3.5", "Downloading update…", "Downloading update…"},
        LabelCase{"installing", UpdatePhase::installing, "0.3.5", "Starting installer…", "Starting installer…"},
        LabelCase{"error_with_version", UpdatePhase::error, "0.3.5", "Cannot start the update helper.",
                  "Update to 0.3.5…"},
        LabelCase{"error_without_version", UpdatePhase::error, std::nullopt, "Cannot initialize the updater.",
                  "Check for updates…"},
        LabelCase{"available", UpdatePhase::available, "0.3.5", "Ferrowind Mount 0.3.5 is available.",
                  "Update to 0.3.5…"},
        LabelCase{"current", UpdatePhase::current, std::nullopt, "You’re using the latest version.",
                  "Check for updates…"},
        LabelCase{"idle", UpdatePhase::idle, std::nullopt, "Updates have not been checked yet.",
                  "Check for updates…"}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST(SetUpdatePhase, relabels_and_sends_the_status_after_releasing_the_status_lock) {
  LocalAppData local;
  std::vector<bool> lock_was_free;
  std::shared_ptr<Updates> updates;
  updates = initial_update_state(
      [&](std::string) {
        const bool free = updates->status_lock.try_lock();
        if (free) updates->status_lock.unlock();
        lock_was_free.push_back(free);
      },
      local.environment());
  {
    std::lock_guard lock(updates->status_lock);
    updates->status.version = "0.3.5";
  }
  std::vector<nlohmann::ordered_json> events;
  set_update_phase(*updates, [&](std::string_view, const nlohmann::ordered_json& payload) { events.push_back(payload); },
                   UpdatePhase::available, "Ferrowind Mount 0.3.5 is available.");
  EXPECT_EQ(lock_was_free, std::vector<bool>{true});
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0]["phase"], "available");
  EXPECT_EQ(events[0]["version"], "0.3.5");
  EXPECT_EQ(events[0]["message"], "Ferrowind Mount 0.3.5 is available.");
}

TEST(SetUpdatePhase, a_failing_relabel_or_event_keeps_the_change) {
  LocalAppData local;
  const auto updates = initial_update_state([](std::string) { throw std::runtime_error("no tray"); }, local.environment());
  set_update_phase(*updates, [](std::string_view, const nlohmann::ordered_json&) { throw std::runtime_error("gone"); },
                   UpdatePhase::checking, "Checking for updates…");
  EXPECT_EQ(current_update_status(*updates).phase, UpdatePhase::checking);
}

}  // namespace
}  // namespace velmora::desktop
