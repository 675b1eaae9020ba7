#include "velmora/desktop/mount/connection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

#include "velmora/desktop/settings/cache_rules.hpp"
#include "velmora/desktop/shell/commands.hpp"
#include "velmora/desktop/state/desktop_state.hpp"
#include "connection_fixture.hpp"
#include "velmora/desktop/account/service_requests.hpp"
#include "velmora/desktop/account/grants.hpp"
#include "velmora/desktop/account/saved_session.hpp"
#include "velmora/testing/fake_service.hpp"
#include "velmora/win/paths.hpp"

namespace velmora::desktop::test {
namespace {

using runtime::Task;
constexpr std::string_view unavailable_text = "Ferrowind is temporarily unavailable. Retrying in the background.";
constexpr std::string_view disconnected_suffix = " The drive is disconnected; unfinished edits remain in its cache.";
constexpr std::string_view unsaved_edits_text =
    "Unsaved edits remain in this server's cache. Recover them before reconnecting.";

// --- connect_server -------------------------------------------------------------------------

TEST_F(ConnectionTest, connect_mounts_the_drive_shows_it_in_the_snapshot_and_saves_the_last_server) {
  ASSERT_EQ(connect(), (std::expected<void, std::string>{}));

  const auto entry = drive_entry('M');
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->file_system, "Velmora");
  const auto shown = snapshot();
  ASSERT_TRUE(shown.mounted);
  EXPECT_EQ(shown.mounted->server, "Alpha");
  EXPECT_EQ(shown.mounted->drive, "M:");
  EXPECT_EQ(shown.mounted->cache_directory, win::join_path(cache_directory(), "alpha"));
  EXPECT_TRUE(std::ranges::none_of(shown.drives, [](const LocalDrive& drive) { return drive.path == R"(M:\)"; }));

  EXPECT_EQ(load_settings(data_dir())->last_server, "alpha");
  {
    auto locked = state();
    EXPECT_EQ(locked->reconnect.server, "alpha");
    EXPECT_EQ(locked->reconnect.message, std::nullopt);
    EXPECT_EQ(locked->reconnect.failures, 0U);
    EXPECT_EQ(locked->reconnect.next_attempt, clock_.now() + 60s);
    EXPECT_EQ(locked->mount->server.key, "alpha-mount-key");
  }

  EXPECT_TRUE(stop());
  EXPECT_FALSE(drive_entry('M'));
  EXPECT_FALSE(snapshot().mounted);
}

TEST_F(ConnectionTest, connect_while_mounted_stops_the_old_mount_and_starts_a_new_one) {
  ASSERT_TRUE(connect());
  const int first = mounted_pid();
  ASSERT_TRUE(connect());
  const int second = mounted_pid();
  EXPECT_NE(first, second);
  EXPECT_EQ(ending_of(first)->reason, "stop");
  EXPECT_TRUE(drive_entry('M'));
  EXPECT_TRUE(stop());
}

class RefusedConnect;

struct RefusalCase {
  std::string_view name;
  void (RefusedConnect::*arrange)();
  std::string_view sentence;
};

class RefusedConnect : public ConnectionTest, public ::testing::WithParamInterface<RefusalCase> {
 public:
  void server_no_longer_listed() { state()->account.servers.clear(); }
  void host_outside_the_rules() {
    const std::string host = "alpha.elsewhere.example";
    service_.set_servers({alpha_server_at(host)});
    state()->account.servers.at("alpha").host = host;
  }
  void app_stopping() { desktop_->stopping = true; }
};

TEST_P(RefusedConnect, leaves_the_running_mount_alone) {
  ASSERT_TRUE(connect());
  const int pid = mounted_pid();
  state()->reconnect.server.reset();
  (this->*GetParam().arrange)();

  EXPECT_EQ(connect(), std::unexpected(std::string(GetParam().sentence)));
  EXPECT_EQ(mounted_pid(), pid);
  EXPECT_TRUE(state()->mount->child.holds_input());
  EXPECT_EQ(state()->reconnect.server, std::nullopt);
  desktop_->stopping = false;
  EXPECT_TRUE(stop());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedConnect,
    ::testing::Values(RefusalCase{"server_no_longer_listed", &RefusedConnect::server_no_longer_listed,
                                  "This server is no longer available."},
                      RefusalCase{"host_outside_the_rules", &RefusedConnect::host_outside_the_rules,
                                  "The account returned an invalid server hostname."},
                      RefusalCase{"app_stopping", &RefusedConnect::app_stopping,
                                  "The app is stopping or installing an update. Please wait."}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST_F(ConnectionTest, unsaved_edits_in_the_server_cache_stop_the_old_mount_and_refuse_the_new_one) {
  ASSERT_TRUE(connect());
  const int pid = mounted_pid();
  const std::string cache = state()->mount->cache;
  state()->reconnect.server.reset();
  std::ofstream(folder_.host() / "cache" / "alpha" / "x.data") << "edit";

  // The stop finds them first, in the cache of the mount it ended.
  EXPECT_EQ(connect(), std::unexpected("The drive is disconnected, but unsaved edits remain in " + cache +
                                       ". Keep this folder and recover these edits before changing cache location."));
  EXPECT_EQ(ending_of(pid)->reason, "stop");
  EXPECT_FALSE(state()->mount);
  // With nothing mounted the check before the start refuses.
  EXPECT_EQ(connect(), std::unexpected(std::string(unsaved_edits_text)));
  EXPECT_EQ(started_pids().size(), 1U);
  EXPECT_EQ(state()->reconnect.server, std::nullopt);
}

TEST_F(ConnectionTest, failures_after_the_stop_leave_the_server_for_the_loop_and_no_mount) {
  struct Case {
    std::string behaviour;
    std::string drive;
    std::string sentence;
  };
  const Case cases[] = {
      {"", "MM", "Choose a drive letter for the mount."},
      {"error-before-ready", "M:", "The server refused the mount."},
  };
  for (const auto& test : cases) {
    ASSERT_TRUE(connect());
    const int pid = mounted_pid();
    state()->reconnect.server.reset();
    behave(test.behaviour);
    state()->settings.drive = test.drive;

    EXPECT_EQ(connect(), std::unexpected(test.sentence));
    EXPECT_EQ(ending_of(pid)->reason, "stop");
    EXPECT_FALSE(state()->mount);
    EXPECT_EQ(state()->reconnect.server, "alpha");
    behave("");
    state()->settings.drive = "M:";
  }
}

TEST_F(ConnectionTest, settings_that_cannot_be_written_keep_the_new_mount) {
  std::filesystem::create_directories(folder_.host() / "data" / "settings.json");
  state()->reconnect.message = "An earlier failure.";
  EXPECT_EQ(connect(), std::unexpected(std::string("Cannot replace settings.")));
  EXPECT_TRUE(snapshot().mounted);
  EXPECT_EQ(state()->settings.last_server, "alpha");
  EXPECT_EQ(state()->reconnect.message, "An earlier failure.");
  EXPECT_TRUE(stop());
}

TEST_F(ConnectionTest, no_failure_sentence_holds_the_mount_key_or_secret) {
  std::vector<std::string> sentences;
  {
    ScopedVariable refusing("VELMORA_FAKE_MOUNT_EXPECT_KEY", "another-key");
    sentences.push_back(connect().error());
  }
  for (const auto* behaviour : {"error-before-ready", "error-before-ready-without-message", "exit-early",
                                "invalid-utf8-before-ready", "error-after-ready,leave-recovery-file"}) {
    behave(behaviour);
    if (auto connected = connect(); !connected) sentences.push_back(connected.error());
    if (auto stopped = stop(); !stopped) sentences.push_back(stopped.error());
  }
  for (const auto& sentence : errors_.wait_for(1)) sentences.push_back(sentence);

  EXPECT_GE(sentences.size(), 7U);
  for (const auto& sentence : sentences) {
    EXPECT_EQ(sentence.find("alpha-mount-key"), std::string::npos) << sentence;
    EXPECT_EQ(sentence.find("alpha-mount-secret"), std::string::npos) << sentence;
  }
}

// --- verify_access --------------------------------------------------------------------------

TEST_F(ConnectionTest, list_failures_within_the_grace_keep_the_mount_and_a_later_one_forces_it_to_stop) {
  behave("ignore-stop");
  ASSERT_TRUE(connect());
  ASSERT_TRUE(verify());
  const int pid = mounted_pid();
  fail_lists(2);

  clock_.advance(299s);
  EXPECT_EQ(verify(),
            std::unexpected(std::string("Cannot verify account access right now; retrying in the background.")));
  EXPECT_TRUE(state()->mount);

  clock_.advance(1s);
  EXPECT_EQ(verify(), std::unexpected(std::string(unavailable_text) + std::string(disconnected_suffix)));
  EXPECT_FALSE(state()->mount);
  EXPECT_FALSE(is_running(pid));
  EXPECT_FALSE(ending_of(pid));  // it ignored its closed input and was terminated
  EXPECT_EQ(state()->reconnect.server, "alpha");

  // Once the list succeeds again the loop mounts the server again.
  behave("");
  state()->reconnect.next_attempt = clock_.now();
  EXPECT_TRUE(round());
  EXPECT_TRUE(state()->mount);
  EXPECT_EQ(state()->reconnect.message, std::nullopt);
  EXPECT_TRUE(stop());
}

TEST_F(ConnectionTest, a_mount_that_outlives_its_termination_is_still_stopping_and_the_check_ends) {
  behave("ignore-stop");
  ASSERT_TRUE(connect());
  const int pid = mounted_pid();
  // A program caught in I/O that cannot be broken off: the termination is taken, the end never comes.
  context_.terminate = [](runtime::Child&) { return std::expected<void, std::error_code>{}; };
  context_.limits.terminated_exit = short_ready;
  service_.set_servers({alpha_server_at("alpha-moved.servers.localhost")});

  const auto verified = runtime_.block_on(runtime::with_time_limit(locked_verify(), event_limit));
  ASSERT_TRUE(verified) << "the check waited for the terminated program without end";
  EXPECT_EQ(*verified, std::unexpected(std::string("The revoked mount is still stopping.")));
  ASSERT_TRUE(state()->mount) << "the mount stays until its program has ended";
  EXPECT_EQ(mounted_pid(), pid);
  EXPECT_TRUE(is_running(pid));
}

TEST_F(ConnectionTest, server_listed_under_a_new_host_stops_the_mount_and_forgets_the_server) {
  context_.limits.forced_stop = event_limit;
  ASSERT_TRUE(connect());
  const int pid = mounted_pid();
  service_.set_servers({alpha_server_at("alpha-moved.servers.localhost")});

  EXPECT_EQ(verify(), std::unexpected("Access to the mounted server changed. Select a server again." +
                                      std::string(disconnected_suffix)));
  EXPECT_FALSE(state()->mount);
  EXPECT_EQ(state()->reconnect.server, std::nullopt);
  EXPECT_EQ(ending_of(pid)->reason, "end of input");
}

TEST_F(ConnectionTest, list_failure_without_a_sign_in_still_says_the_drive_is_disconnected) {
  {
    auto locked = state();
    locked->account = new_account_client(locked->account.options).value();
  }
  EXPECT_EQ(verify(), std::unexpected("Please sign in to Ferrowind Mount." + std::string(disconnected_suffix)));
}

TEST_F(ConnectionTest, list_failure_after_an_interrupted_refresh_forgets_the_server) {
  ASSERT_TRUE(connect());
  {
    auto locked = state();
    locked->account.saved->refresh_in_flight = true;
    locked->account.access_token.clear();
  }
  const auto verified = verify();
  ASSERT_FALSE(verified);
  EXPECT_TRUE(verified.error().ends_with(disconnected_suffix));
  EXPECT_FALSE(state()->mount);
  EXPECT_EQ(state()->reconnect.server, std::nullopt);
}

// --- The connection loop ------------------------------------------------------------------------

TEST_F(ConnectionTest, rounds_wait_for_initialize_and_their_time_and_each_sends_one_event) {
  state()->initialized = false;
  EXPECT_FALSE(round());
  state()->initialized = true;
  desktop_->stopping = true;
  EXPECT_FALSE(round());
  desktop_->stopping = false;
  EXPECT_EQ(*rounds_, 0);

  EXPECT_TRUE(round());
  EXPECT_EQ(*rounds_, 1);
  EXPECT_EQ(state()->reconnect.next_attempt, clock_.now() + 60s);
  clock_.advance(59s);
  EXPECT_FALSE(round());
  clock_.advance(1s);
  EXPECT_TRUE(round());
  EXPECT_EQ(*rounds_, 2);
}

TEST_F(ConnectionTest, signed_out_without_a_mount_takes_no_round) {
  {
    auto locked = state();
    locked->account = new_account_client(locked->account.options).value();
  }
  EXPECT_FALSE(round());
  EXPECT_EQ(*rounds_, 0);
}

TEST_F(ConnectionTest, failed_rounds_back_off_and_one_success_resets_the_schedule) {
  const std::chrono::seconds steps[] = {5s, 10s, 20s, 40s, 60s, 60s};
  fail_lists(std::size(steps));
  for (const auto step : steps) {
    ASSERT_TRUE(round());
    EXPECT_EQ(state()->reconnect.next_attempt - clock_.now(), step);
    EXPECT_EQ(state()->reconnect.message, std::string(unavailable_text) + std::string(disconnected_suffix));
    move_to_next_attempt();
  }
  ASSERT_TRUE(round());
  EXPECT_EQ(state()->reconnect.failures, 0U);
  EXPECT_EQ(state()->reconnect.message, std::nullopt);
  EXPECT_EQ(state()->reconnect.next_attempt, clock_.now() + 60s);
  EXPECT_EQ(*rounds_, 7);
}

TEST_F(ConnectionTest, mount_program_killed_from_outside_is_remounted_at_the_next_due_round) {
  state()->reconnect.server = "alpha";
  ASSERT_TRUE(round());
  const int first = mounted_pid();
  ::kill(first, SIGKILL);
  ASSERT_TRUE(wait_for_end_of(first));

  // Ticks before the round is due leave the ended program's record alone and send nothing.
  clock_.advance(59s);
  EXPECT_FALSE(round());
  EXPECT_EQ(mounted_pid(), first);
  EXPECT_EQ(*rounds_, 1);

  move_to_next_attempt();
  ASSERT_TRUE(round());
  EXPECT_EQ(*rounds_, 2);
  ASSERT_TRUE(state()->mount);
  EXPECT_NE(mounted_pid(), first);
  EXPECT_TRUE(drive_entry('M'));
  EXPECT_EQ(state()->reconnect.message, std::nullopt);
  EXPECT_TRUE(stop());
}

TEST_F(ConnectionTest, a_data_file_in_the_cache_blocks_the_remount) {
  state()->reconnect.server = "alpha";
  ASSERT_TRUE(round());
  const int first = mounted_pid();
  ::kill(first, SIGKILL);
  ASSERT_TRUE(wait_for_end_of(first));
  std::ofstream(folder_.host() / "cache" / "alpha" / "x.data") << "edit";

  move_to_next_attempt();
  ASSERT_TRUE(round());
  EXPECT_FALSE(state()->mount);
  EXPECT_EQ(state()->reconnect.message, unsaved_edits_text);
  EXPECT_EQ(state()->reconnect.failures, 1U);
}

TEST_F(ConnectionTest, loop_takes_due_rounds_until_exiting_is_set) {
  context_.events.connection_state = [desktop = desktop_, rounds = rounds_] {
    ++*rounds;
    desktop->exiting = true;
  };
  const auto ended = runtime_.block_on(runtime::with_time_limit(connection_loop(context_, desktop_), event_limit));
  EXPECT_TRUE(ended);
  EXPECT_EQ(*rounds_, 1);
}

TEST_F(ConnectionTest, a_round_that_throws_anything_ends_only_that_round) {
  const std::vector<std::function<void()>> throwers = {
      [] { throw std::runtime_error("round failed"); },
      [] { throw 7; },
  };
  for (const auto& thrower : throwers) {
    desktop_->exiting = false;
    *rounds_ = 0;
    auto thrown = std::make_shared<bool>(false);
    context_.clock = [thrower, thrown, clock = clock_.function()] {
      if (!std::exchange(*thrown, true)) thrower();
      return clock();
    };
    context_.events.connection_state = [desktop = desktop_, rounds = rounds_] {
      ++*rounds;
      desktop->exiting = true;
    };
    move_to_next_attempt();
    const auto ended = runtime_.block_on(runtime::with_time_limit(connection_loop(context_, desktop_), event_limit));
    EXPECT_TRUE(ended);
    EXPECT_TRUE(*thrown);
    EXPECT_EQ(*rounds_, 1);
  }
}

}  // namespace
}  // namespace velmora::desktop::test
