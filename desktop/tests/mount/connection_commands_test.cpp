#include "velmora/desktop/mount/connection_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "connection_fixture.hpp"
#include "velmora/desktop/account/saved_session.hpp"
#include "velmora/desktop/shell/shell_integration.hpp"

namespace velmora::desktop::test {
namespace {

using Outcome = std::expected<void, std::string>;

constexpr std::string_view stopping_text = "The app is stopping or installing an update. Please wait.";
constexpr std::string_view not_confirmed_text =
    "Signed out locally, but remote removal is not confirmed. Retry removal here or use Ferrowind Account → Linked "
    "Apps.";
constexpr std::string_view start_up_failed_text = "Cannot change Windows startup settings.";
constexpr std::string_view settings_write_failed_text = "Cannot replace settings.";
constexpr std::string_view forbidden_text =
    "This connection does not have permission for that server operation. Authorize it again in your browser.";

// The page's view of an answer: null, or the sentence it shows.
std::string answer(const Outcome& outcome) { return outcome ? "null" : outcome.error(); }

// The commands against the stand-ins, as the page calls them after a start: the client in the
// shared state is signed out until `initialize` loads oauth.dat, which the fixture wrote; the
// start-up value goes to an autostart folder of the test; the pages shown are recorded.
class ConnectionCommandsTest : public ConnectionTest {
 protected:
  ConnectionCommandsTest() { start_fresh({}); }

  // The shared state of a process just started with this command line.
  void start_fresh(Arguments arguments) {
    make_desktop(std::move(arguments));
    auto locked = state();
    locked->account = new_account_client(locked->account.options).value();
    locked->initialized = false;
    locked->settings.auto_mount = true;
  }

  ConnectionCommandContext commands() {
    return ConnectionCommandContext{
        .connection = context_,
        .set_start_with_windows = [environment = start_up_environment_](
                                      bool enabled) { return set_start_with_windows(enabled, environment); },
        .show_page = [pages = pages_](std::string_view page) { pages->emplace_back(page); },
    };
  }

  Outcome initialize(bool retry = false) {
    return runtime_.block_on(desktop::initialize(commands(), *desktop_, retry));
  }
  Outcome mount_server(std::string id = "alpha") {
    return runtime_.block_on(desktop::mount_server(commands(), *desktop_, id));
  }
  Outcome disconnect() { return runtime_.block_on(desktop::disconnect(commands(), *desktop_)); }
  Outcome logout() { return runtime_.block_on(desktop::logout(commands(), *desktop_)); }
  Outcome refresh_servers() { return runtime_.block_on(desktop::refresh_servers(commands(), *desktop_)); }
  Outcome retry_revocations() { return runtime_.block_on(desktop::retry_revocations(*desktop_)); }

  std::filesystem::path data_file(std::string_view name) const { return folder_.host() / "data" / name; }
  std::filesystem::path start_up_entry() const {
    return folder_.host() / "config" / "autostart" / "FerrowindMount.desktop";
  }

  // The start-up value cannot be changed: its folder cannot be created.
  void break_start_up_value() {
    start_up_environment_ =
        start_up_environment_.with_variable("XDG_CONFIG_HOME", (folder_.host() / "config-file").string());
    std::ofstream(folder_.host() / "config-file") << "a file, not a folder";
  }
  // settings.json cannot be replaced: a folder with something in it lies in its place.
  void break_settings_file() const {
    std::filesystem::remove(data_file("settings.json"));
    std::filesystem::create_directories(data_file("settings.json") / "in-the-way");
  }
  // The service refuses every revocation.
  void refuse_revocations() {
    service_.script(revoke_endpoint, std::vector<Answer>(4, Answer{.status = 503, .body = "busy"}));
  }
  std::string saved_refresh_token() { return state()->account.saved->refresh_token; }
  // GCC 12 warns falsely on moving a short std::string (GCC bug 109299).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
  std::size_t list_requests() const {
    const std::string path = std::string(FakeService::base_path) + std::string(services_endpoint);
    return std::ranges::count_if(service_.requests(), [&](const ReceivedRequest& request) { return request.path() == path; });
  }
#pragma GCC diagnostic pop

  win::Environment start_up_environment_ =
      application_environment().with_variable("XDG_CONFIG_HOME", (folder_.host() / "config").string());
  std::shared_ptr<std::vector<std::string>> pages_ = std::make_shared<std::vector<std::string>>();
};

// --- initialize -----------------------------------------------------------------------------------

TEST_F(ConnectionCommandsTest, first_start_writes_the_settings_shows_home_and_runs_only_once) {
  std::filesystem::remove(data_file(oauth_file_name));

  EXPECT_EQ(answer(initialize()), "null");
  EXPECT_TRUE(std::filesystem::exists(data_file("settings.json")));
  EXPECT_EQ(*pages_, std::vector<std::string>{"home"});
  EXPECT_TRUE(state()->initialized);
  EXPECT_EQ(state()->reconnect.message, std::nullopt);
  EXPECT_FALSE(state()->account.saved);

  // The page's second call does nothing; its retry runs again.
  std::filesystem::remove(data_file("settings.json"));
  EXPECT_EQ(answer(initialize()), "null");
  EXPECT_FALSE(std::filesystem::exists(data_file("settings.json")));
  EXPECT_EQ(pages_->size(), 1U);
  EXPECT_EQ(answer(initialize(true)), "null");
  EXPECT_TRUE(std::filesystem::exists(data_file("settings.json")));
  EXPECT_EQ(pages_->size(), 2U);
}

TEST_F(ConnectionCommandsTest, saved_sign_in_with_auto_mount_remounts_the_approved_server) {
  EXPECT_EQ(answer(initialize()), "null");

  const auto shown = snapshot();
  EXPECT_TRUE(shown.authenticated);
  ASSERT_TRUE(shown.mounted);
  EXPECT_EQ(shown.mounted->server, "Alpha");
  EXPECT_EQ(load_settings(data_dir())->last_server, "alpha");
  {
    auto locked = state();
    EXPECT_EQ(locked->reconnect.server, "alpha");
    EXPECT_EQ(locked->reconnect.last_verified, clock_.now());
    EXPECT_EQ(locked->reconnect.next_attempt, clock_.now() + 60s);
  }
  EXPECT_EQ(*pages_, std::vector<std::string>{"home"});

  // A retry while the drive is mounted reloads nothing, not even a damaged oauth.dat.
  std::ofstream(data_file(oauth_file_name)) << "damaged";
  EXPECT_EQ(answer(initialize(true)), "null");
  EXPECT_EQ(pages_->size(), 2U);
  EXPECT_TRUE(stop());
}

TEST_F(ConnectionCommandsTest, saved_sign_in_without_a_mount_wish_lists_the_server_and_mounts_nothing) {
  struct Case {
    std::string_view name;
    bool auto_mount;
    Arguments arguments;
  };
  const Case cases[] = {
      {"auto_mount_off", false, {}},
      {"update_asked_for_a_restart", true, {"VelmoraMount.exe", "--update-reboot-required"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    start_fresh(test.arguments);
    state()->settings.auto_mount = test.auto_mount;
    state()->reconnect.server = "kept";

    EXPECT_EQ(answer(initialize()), "null");
    EXPECT_TRUE(snapshot().authenticated);
    EXPECT_FALSE(state()->mount);
    EXPECT_EQ(state()->settings.last_server, "alpha");
    EXPECT_EQ(state()->reconnect.server, "kept");
    EXPECT_TRUE(started_pids().empty());
  }
}

TEST_F(ConnectionCommandsTest, legacy_session_asks_for_a_new_sign_in_and_schedules_a_retry) {
  std::filesystem::remove(data_file(oauth_file_name));
  std::ofstream(data_file("session.dat")) << "earlier version";

  EXPECT_EQ(answer(initialize()), std::string(legacy_sign_in_text));
  EXPECT_TRUE(std::filesystem::exists(data_file("settings.json")));
  auto locked = state();
  EXPECT_EQ(locked->reconnect.message, legacy_sign_in_text);
  EXPECT_EQ(locked->reconnect.failures, 1U);
  EXPECT_EQ(locked->reconnect.next_attempt, clock_.now() + 5s);
  EXPECT_EQ(*pages_, std::vector<std::string>{"home"});
}

TEST_F(ConnectionCommandsTest, each_failure_puts_the_next_attempt_further_off) {
  std::filesystem::remove(data_file(oauth_file_name));
  std::ofstream(data_file("session.dat")) << "earlier version";
  const std::pair<std::uint32_t, std::chrono::seconds> cases[] = {{0, 5s},  {1, 10s}, {2, 20s},
                                                                  {3, 40s}, {4, 60s}, {9, 60s}};
  for (const auto& [earlier, delay] : cases) {
    state()->reconnect.failures = earlier;
    EXPECT_EQ(answer(initialize(true)), std::string(legacy_sign_in_text));
    EXPECT_EQ(state()->reconnect.next_attempt - clock_.now(), delay) << earlier;
    EXPECT_EQ(state()->reconnect.failures, earlier + 1);
  }
}

TEST_F(ConnectionCommandsTest, a_failed_list_leaves_the_last_server_for_the_background_loop) {
  state()->settings.last_server = "alpha";
  service_.script(services_endpoint, {Answer{.status = 403, .body = "no"}});

  EXPECT_EQ(answer(initialize()), std::string(forbidden_text));
  EXPECT_TRUE(state()->initialized);
  EXPECT_EQ(state()->reconnect.server, "alpha");
  EXPECT_EQ(state()->reconnect.message, forbidden_text);
  EXPECT_EQ(state()->reconnect.failures, 1U);
}

TEST_F(ConnectionCommandsTest, a_damaged_saved_sign_in_is_reported_and_keeps_the_signed_out_client) {
  std::ofstream(data_file(oauth_file_name)) << "damaged";
  EXPECT_EQ(answer(initialize()), std::string("Windows could not unlock or protect the saved session. Please sign in again."));
  EXPECT_FALSE(state()->account.saved);
  EXPECT_FALSE(state()->mount);
}

TEST_F(ConnectionCommandsTest, completed_setup_reapplies_the_start_up_value_before_mounting) {
  state()->settings.onboarding_complete = true;
  EXPECT_EQ(answer(initialize()), "null");
  std::stringstream entry;
  entry << std::ifstream(start_up_entry()).rdbuf();
  EXPECT_NE(entry.str().find("--background"), std::string::npos);
  EXPECT_TRUE(stop());

  // A start-up value that cannot be written skips the mount.
  break_start_up_value();
  EXPECT_EQ(answer(initialize(true)), std::string(start_up_failed_text));
  EXPECT_FALSE(state()->mount);
  EXPECT_EQ(started_pids().size(), 1U);
  EXPECT_EQ(state()->reconnect.message, start_up_failed_text);
}

TEST_F(ConnectionCommandsTest, a_hidden_start_shows_no_page) {
  const Arguments hidden[] = {{"VelmoraMount.exe", "--background"},
                              {"VelmoraMount.exe", "FERROWIND-MOUNT://open?x=1"}};
  for (const auto& arguments : hidden) {
    start_fresh(arguments);
    state()->settings.auto_mount = false;
    EXPECT_EQ(answer(initialize()), "null");
    EXPECT_TRUE(pages_->empty()) << arguments[1];
  }
}

TEST_F(ConnectionCommandsTest, initialize_while_stopping_refuses_and_leaves_the_next_call_its_work) {
  desktop_->stopping = true;
  EXPECT_EQ(answer(initialize()), std::string(stopping_text));
  EXPECT_FALSE(state()->initialized);
  EXPECT_TRUE(pages_->empty());
  EXPECT_EQ(state()->reconnect.failures, 0U);
}

// --- mount_server ---------------------------------------------------------------------------------

TEST_F(ConnectionCommandsTest, mount_server_checks_access_then_mounts) {
  ASSERT_EQ(answer(initialize()), "null");
  ASSERT_TRUE(stop());
  const auto lists = list_requests();

  EXPECT_EQ(answer(mount_server()), "null");
  EXPECT_EQ(list_requests(), lists + 1);
  EXPECT_TRUE(snapshot().mounted);
  EXPECT_TRUE(stop());
}

TEST_F(ConnectionCommandsTest, mount_server_refusals_start_nothing) {
  struct Case {
    std::string_view name;
    std::function<void()> arrange;
    std::string id;
    std::string sentence;
  };
  const Case cases[] = {
      {"stopping", [this] { desktop_->stopping = true; }, "alpha", std::string(stopping_text)},
      {"access_unconfirmed_too_long",
       [this] {
         service_.script(services_endpoint, {Answer{.status = 403, .body = "no"}});
         clock_.advance(access_grace);
       },
       "alpha", std::string(forbidden_text) + " The drive is disconnected; unfinished edits remain in its cache."},
      {"server_not_approved", [] {}, "beta", "Authorize this server's required file access in your browser first."},
  };
  ASSERT_EQ(answer(initialize()), "null");
  ASSERT_TRUE(stop());
  const auto starts = started_pids().size();
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    test.arrange();
    EXPECT_EQ(answer(mount_server(test.id)), std::string(test.sentence));
    EXPECT_EQ(started_pids().size(), starts);
    desktop_->stopping = false;
  }
}

// --- disconnect -----------------------------------------------------------------------------------

TEST_F(ConnectionCommandsTest, disconnect_stops_the_drive_and_forgets_the_server_everywhere) {
  ASSERT_EQ(answer(initialize()), "null");
  const int pid = mounted_pid();

  EXPECT_EQ(answer(disconnect()), "null");
  EXPECT_EQ(ending_of(pid)->reason, "stop");
  EXPECT_FALSE(drive_entry('M'));
  EXPECT_EQ(state()->settings.last_server, std::nullopt);
  EXPECT_EQ(load_settings(data_dir())->last_server, std::nullopt);
  EXPECT_EQ(state()->reconnect.server, std::nullopt);

  // Nothing left to remount, and a second disconnect has nothing to stop.
  move_to_next_attempt();
  EXPECT_TRUE(round());
  EXPECT_FALSE(state()->mount);
  EXPECT_EQ(answer(disconnect()), "null");
}

// A sign-in waiting for the browser is told to end before the commands wait for the mutex, so a
// command that holds it (here the test) does not keep them waiting on the browser.
TEST_F(ConnectionCommandsTest, disconnect_and_logout_cancel_a_pending_sign_in_before_they_wait_for_the_mutex) {
  for (const bool signing_out : {false, true}) {
    auto pending = begin_browser_sign_in(desktop_->sign_in);
    ASSERT_TRUE(pending);
    std::optional<Outcome> outcome;
    {
      auto held = state();
      std::thread command([&] { outcome = signing_out ? logout() : disconnect(); });
      const auto cancelled =
          runtime_.block_on(runtime::with_time_limit(pending->cancel_receiver().wait_for_change(), event_limit));
      EXPECT_TRUE(cancelled) << signing_out;
      held.unlock();
      command.join();
    }
    EXPECT_EQ(answer(*outcome), "null");
  }
}

TEST_F(ConnectionCommandsTest, disconnect_whose_stop_times_out_keeps_the_drive_and_the_saved_last_server) {
  ASSERT_EQ(answer(initialize()), "null");
  behave("ignore-stop");
  ASSERT_TRUE(stop());
  ASSERT_EQ(answer(mount_server()), "null");
  context_.limits.mount.stop = short_ready;

  const auto outcome = disconnect();
  EXPECT_FALSE(outcome);
  EXPECT_TRUE(state()->mount);
  EXPECT_EQ(state()->reconnect.server, std::nullopt);
  EXPECT_EQ(state()->settings.last_server, "alpha");
  EXPECT_EQ(load_settings(data_dir())->last_server, "alpha");
}

TEST_F(ConnectionCommandsTest, disconnect_whose_settings_cannot_be_written_has_still_stopped_the_drive) {
  ASSERT_EQ(answer(initialize()), "null");
  break_settings_file();
  EXPECT_EQ(answer(disconnect()), std::string(settings_write_failed_text));
  EXPECT_FALSE(state()->mount);
  EXPECT_EQ(state()->settings.last_server, std::nullopt);
}

TEST_F(ConnectionCommandsTest, disconnect_while_stopping_changes_nothing) {
  ASSERT_EQ(answer(initialize()), "null");
  desktop_->stopping = true;
  EXPECT_EQ(answer(disconnect()), std::string(stopping_text));
  EXPECT_EQ(state()->reconnect.server, "alpha");
  desktop_->stopping = false;
  EXPECT_TRUE(stop());
}

// --- logout ---------------------------------------------------------------------------------------

TEST_F(ConnectionCommandsTest, logout_signs_out_everywhere_and_the_revocation_reaches_the_service) {
  state()->settings.onboarding_complete = true;
  ASSERT_EQ(answer(initialize()), "null");
  ASSERT_TRUE(std::filesystem::exists(start_up_entry()));
  const std::string refresh_token = saved_refresh_token();
  const int pid = mounted_pid();
  std::ofstream(data_file("session.dat")) << "earlier version";

  EXPECT_EQ(answer(logout()), "null");
  EXPECT_EQ(ending_of(pid)->reason, "stop");
  EXPECT_EQ(service_.revoked_tokens(), std::vector<std::string>{refresh_token});
  for (const auto* gone : {"oauth.dat", "oauth-revocations.dat", "session.dat"}) {
    EXPECT_FALSE(std::filesystem::exists(data_file(gone))) << gone;
  }
  EXPECT_FALSE(std::filesystem::exists(start_up_entry()));
  EXPECT_TRUE(state()->settings.start_with_windows);
  EXPECT_EQ(load_settings(data_dir())->last_server, std::nullopt);
  const auto shown = snapshot();
  EXPECT_FALSE(shown.authenticated);
  EXPECT_TRUE(shown.servers.empty());
  EXPECT_FALSE(shown.write_authorized);
  EXPECT_FALSE(shown.pending_revocations);

  // Nothing is remounted, and reading the saved sign-in again finds none.
  EXPECT_FALSE(round());
  EXPECT_EQ(answer(initialize(true)), "null");
  EXPECT_FALSE(state()->mount);
  EXPECT_FALSE(snapshot().authenticated);
}

TEST_F(ConnectionCommandsTest, logout_whose_mount_does_not_stop_stays_signed_in) {
  behave("ignore-stop");
  ASSERT_EQ(answer(initialize()), "null");
  context_.limits.mount.stop = short_ready;

  const auto outcome = logout();
  EXPECT_FALSE(outcome);
  EXPECT_TRUE(state()->mount);
  EXPECT_TRUE(state()->account.saved);
  EXPECT_TRUE(std::filesystem::exists(data_file(oauth_file_name)));
  EXPECT_TRUE(service_.revoked_tokens().empty());
  EXPECT_EQ(state()->reconnect.server, std::nullopt);
}

// Each row breaks some of the steps that all run once the session is given up; the answer is the
// first failure of the settings write, the start-up value, the stop and the revocation, and the
// user is signed out in every row.
constexpr std::string_view unsaved_edits_prefix = "The drive is disconnected, but unsaved edits remain in ";

struct LogoutCase {
  std::string_view name;
  bool settings_fail;
  bool start_up_fails;
  bool edits_left;  // the stop ends the mount but finds unsaved edits
  bool revocation_fails;
  std::string_view answer_begins;
};

class LogoutPrecedence : public ConnectionCommandsTest, public ::testing::WithParamInterface<LogoutCase> {};

TEST_P(LogoutPrecedence, answers_the_first_failure_and_signs_out) {
  const LogoutCase& test = GetParam();
  if (test.edits_left) behave("leave-recovery-file");
  ASSERT_EQ(answer(initialize()), "null");
  ASSERT_TRUE(state()->mount);
  if (test.settings_fail) break_settings_file();
  if (test.start_up_fails) break_start_up_value();
  if (test.revocation_fails) refuse_revocations();

  const auto outcome = logout();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with(test.answer_begins)) << outcome.error();
  EXPECT_FALSE(state()->mount);
  EXPECT_FALSE(state()->account.saved);
  EXPECT_FALSE(std::filesystem::exists(data_file(oauth_file_name)));
  EXPECT_EQ(state()->settings.last_server, std::nullopt);
  EXPECT_EQ(std::filesystem::exists(data_file(revocations_file_name)), test.revocation_fails);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogoutPrecedence,
    ::testing::Values(LogoutCase{"all_four", true, true, true, true, settings_write_failed_text},
                      LogoutCase{"start_up_stop_revocation", false, true, true, true, start_up_failed_text},
                      LogoutCase{"stop_revocation", false, false, true, true, unsaved_edits_prefix},
                      LogoutCase{"stop", false, false, true, false, unsaved_edits_prefix},
                      LogoutCase{"revocation", false, false, false, true, not_confirmed_text}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST_F(ConnectionCommandsTest, logout_whose_token_cannot_be_queued_keeps_the_sign_in) {
  ASSERT_EQ(answer(initialize()), "null");
  std::ofstream(data_file(revocations_file_name)) << "damaged";

  EXPECT_EQ(answer(logout()), std::string("Windows could not unlock or protect the saved session. Please sign in again."));
  EXPECT_FALSE(state()->mount);
  EXPECT_TRUE(state()->account.saved);
  EXPECT_TRUE(std::filesystem::exists(data_file(oauth_file_name)));
}

TEST_F(ConnectionCommandsTest, logout_while_stopping_changes_nothing) {
  ASSERT_EQ(answer(initialize()), "null");
  desktop_->stopping = true;
  EXPECT_EQ(answer(logout()), std::string(stopping_text));
  EXPECT_TRUE(state()->mount);
  EXPECT_TRUE(state()->account.saved);
  desktop_->stopping = false;
  EXPECT_TRUE(stop());
}

// --- refresh_servers and retry_revocations ---------------------------------------------------------

TEST_F(ConnectionCommandsTest, refresh_and_retry_run_while_the_app_is_stopping) {
  state()->settings.auto_mount = false;
  ASSERT_EQ(answer(initialize()), "null");
  desktop_->stopping = true;

  state()->account.authenticated = false;
  EXPECT_EQ(answer(refresh_servers()), "null");
  EXPECT_TRUE(state()->account.authenticated);
  service_.script(services_endpoint, {Answer{.status = 403, .body = "no"}});
  EXPECT_EQ(answer(refresh_servers()), "Cannot verify account access right now; retrying in the background.");

  // A token whose revocation failed at sign-out is revoked by the retry.
  desktop_->stopping = false;
  const std::string refresh_token = saved_refresh_token();
  refuse_revocations();
  ASSERT_EQ(answer(logout()), std::string(not_confirmed_text));
  service_.script(revoke_endpoint, {});
  desktop_->stopping = true;
  EXPECT_EQ(answer(retry_revocations()), "null");
  EXPECT_EQ(service_.revoked_tokens(), std::vector<std::string>{refresh_token});
  EXPECT_FALSE(std::filesystem::exists(data_file(revocations_file_name)));
  EXPECT_EQ(answer(retry_revocations()), "null");
}

}  // namespace
}  // namespace velmora::desktop::test
