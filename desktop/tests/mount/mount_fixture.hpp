// What the mount and connection tests share: a private drive table and folders, the stand-in mount
// program beside a test executable path, its log of starts, mounts, control lines and ends, and a
// recorder of the events the application would send to the page.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_processes.hpp"
#include "velmora/desktop/mount/mount.hpp"
#include "test_support.hpp"
#include "velmora/runtime/runtime.hpp"
#include "velmora/win/drive_table.hpp"
#include "velmora/win/environment.hpp"
#include "velmora/win/processes.hpp"

namespace velmora::desktop::test {

using namespace std::chrono_literals;
using win::testing::ScopedVariable;

// How long a test waits for something the stand-in does on its own; a loaded machine is slow.
inline constexpr std::chrono::milliseconds event_limit = 20s;

// Limits short enough for tests; a start that is meant to time out uses `short_ready`.
inline MountLimits test_mount_limits() {
  return MountLimits{.ready = event_limit, .failed_start_exit = event_limit, .stop = event_limit};
}
inline constexpr std::chrono::milliseconds short_ready = 300ms;

// Values handed to a sink (error sentences, message boxes), waited for by count.
template <typename T>
class Recorder {
 public:
  // Converts to the sink type of the code under test.
  auto sink() {
    return [this](const T& value) {
      std::scoped_lock lock(mutex_);
      values_.push_back(value);
      changed_.notify_all();
    };
  }

  // The values once at least `count` have come, or all of them when the limit passed first.
  std::vector<T> wait_for(std::size_t count, std::chrono::milliseconds limit = event_limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return values_.size() >= count; });
    return values_;
  }

  // The values once this one has come, or all of them when the limit passed first.
  std::vector<T> wait_for_value(const T& value, std::chrono::milliseconds limit = event_limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return std::ranges::find(values_, value) != values_.end(); });
    return values_;
  }

  std::vector<T> values() {
    std::scoped_lock lock(mutex_);
    return values_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<T> values_;
};

using SentenceRecorder = Recorder<std::string>;

// One line of the stand-in's log.
struct LogEntry {
  int pid = 0;
  std::string event;  // started, mounted, ended
  std::string reason;
  std::vector<std::string> arguments;
};

class MountTest : public ::testing::Test {
 protected:
  MountTest()
      : started_programs_([this](const std::filesystem::path& running) { return is_started_by_test(running); }),
        drives_(std::string("VELMORA_DRIVES_DIR"), (folder_.host() / "drives").string()),
        log_variable_(std::string("VELMORA_FAKE_MOUNT_LOG"), (folder_.host() / "mount.log").string()),
        behaviour_variable_(std::string("VELMORA_FAKE_MOUNT_BEHAVIOUR"), std::nullopt),
        control_variable_(std::string("VELMORA_FAKE_MOUNT_CONTROL"), (folder_.host() / "mount.control").string()) {
    std::filesystem::create_directories(folder_.host() / "cache");
  }

  // Behaviour words for the next starts of the stand-in.
  void behave(const std::string& words) const { std::ofstream(folder_.host() / "mount.control") << words; }

  // The environment of an application whose executable lies beside the stand-in.
  static win::Environment application_environment() {
    return win::Environment::process().with_executable_path(*win::windows_path(VELMORA_TEST_EXECUTABLE));
  }
  static std::string program() { return *mount_program_path(application_environment()); }

  std::string cache_directory() const { return folder_.windows("cache"); }

  Settings settings(std::string drive = "M:", bool read_only = false) const {
    Settings settings;
    settings.cache_directory = cache_directory();
    settings.drive = std::move(drive);
    settings.read_only = read_only;
    return settings;
  }

  static Server a_server() {
    return Server{"alpha", "Alpha", "alpha.servers.localhost", "alpha-mount-key", "alpha-mount-secret"};
  }

  std::vector<LogEntry> log() const {
    std::vector<LogEntry> entries;
    std::ifstream file(folder_.host() / "mount.log");
    for (std::string line; std::getline(file, line);) {
      const auto value = nlohmann::json::parse(line);
      LogEntry entry{value.at("pid").get<int>(), value.at("event").get<std::string>(), value.value("reason", ""), {}};
      if (value.contains("arguments")) entry.arguments = value.at("arguments").get<std::vector<std::string>>();
      entries.push_back(std::move(entry));
    }
    return entries;
  }

  std::vector<int> started_pids() const {
    std::vector<int> pids;
    for (const auto& entry : log()) {
      if (entry.event == "started") pids.push_back(entry.pid);
    }
    return pids;
  }

  std::optional<LogEntry> ending_of(int pid) const {
    for (const auto& entry : log()) {
      if (entry.pid == pid && entry.event == "ended") return entry;
    }
    return std::nullopt;
  }

  // Waits for a process of the stand-in to end on its own; false when it still runs after the limit.
  static bool wait_for_end_of(int pid) {
    auto watch = win::open_process_for_wait(static_cast<std::uint32_t>(pid));
    if (!watch) return true;
    auto ended = watch->wait_for_exit(event_limit);
    return ended && *ended;
  }

  static bool is_running(int pid) { return ::kill(pid, 0) == 0; }

  static std::optional<win::DriveEntry> drive_entry(char letter) { return win::read_drive_entry(letter); }

  // The stand-in mount program, and whatever a test runs from its own folder (an update helper).
  bool is_started_by_test(const std::filesystem::path& running) const {
    std::error_code error;
    const auto stand_in = std::filesystem::weakly_canonical(*win::host_path(program()), error);
    const auto own_folder = std::filesystem::weakly_canonical(folder_.host(), error);
    return running == stand_in ||
           std::mismatch(own_folder.begin(), own_folder.end(), running.begin(), running.end()).first == own_folder.end();
  }

  win::testing::TemporaryFolder folder_;
  // After the runtime has stopped, so that nothing starts anew, and before the folder goes: what
  // is still running of the programs the test started is ended, also after a failed assertion.
  EndsDescendantsRunning started_programs_;
  ScopedVariable drives_;
  ScopedVariable log_variable_;
  ScopedVariable behaviour_variable_;
  ScopedVariable control_variable_;
  SentenceRecorder errors_;  // outlives the runtime, whose reader tasks may still hand it sentences
  runtime::Runtime runtime_;
};

}  // namespace velmora::desktop::test
