#include "velmora/desktop/updates/update_install.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include "velmora/desktop/shell/exit.hpp"
#include "velmora/desktop/state/desktop_state.hpp"
#include "mount_fixture.hpp"
#include "velmora/desktop/updates/update_folders.hpp"
#include "velmora/http/url.hpp"
#include "velmora/testing/fake_update_host.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::event_limit;
using testing::FakeUpdateHost;
using testing::InstallerMode;

constexpr std::string_view update_host = "updates.localhost";
constexpr std::string_view mount_address = "https://alpha.servers.localhost:50000";
constexpr std::string_view stopping_mounts = "Finishing saves and stopping mounts…";
constexpr std::string_view starting_installer = "Starting installer…";

// An update-state event as it left, with the reading of the hand-off's clock at that moment.
struct SentStatus {
  nlohmann::ordered_json status;
  runtime::Clock::time_point clock_reading;
};

void wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + event_limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
}

std::string read_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The stand-in update host serves the stand-in installer program, signed at start; the stand-in
// mount program runs the drive; swapwright.exe is the real helper beside the test executable, or a
// script in its place.
class UpdateInstallTest : public test::MountTest {
 protected:
  static void SetUpTestSuite() {
    host_folder_.emplace();
    host_.emplace(FakeUpdateHost::start({.port = 0,
                                         .host = std::string(update_host),
                                         .folder = host_folder_->host(),
                                         .installer_program = fs::path(VELMORA_FAKE_INSTALLER)})
                      .value());
  }

  static void TearDownTestSuite() {
    host_.reset();
    host_folder_.reset();
  }

  UpdateInstallTest()
      : installer_log_(std::string("VELMORA_FAKE_INSTALLER_LOG"), (folder_.host() / "installer.log").string()) {
    host_->set_installer(InstallerMode::prehashed);
  }

  [[nodiscard]] win::Environment environment() const {
    return application_environment().with_variable("LOCALAPPDATA", folder_.windows("local"));
  }

  // An application folder whose swapwright.exe is a shell script with this body.
  [[nodiscard]] win::Environment with_stand_in_helper(const std::string& body) const {
    fs::create_directories(folder_.host() / "app");
    win::testing::write_script(folder_.host() / "app" / "swapwright.exe", body);
    return environment().with_executable_path(folder_.windows("app\\VelmoraMount.exe"));
  }

  UpdateInstallSettings install_settings(win::Environment environment) {
    return {.check = {.facility = {.public_key = host_->public_key(), .extra_ca_file = host_->ca_file()},
                      .update_host = std::string(update_host),
                      .time_limit = event_limit},
            .environment = std::move(environment),
            .download_limit = event_limit,
            .progress_interval = progress_event_interval,
            .sign_in_cleanup = event_limit,
            .temporary_stop = event_limit,
            .mount_stop = event_limit,
            .clock = [this] {
              const auto now = runtime::Clock::now();
              std::scoped_lock lock(events_mutex_);
              if (readings_ == 0) first_reading_ = now;
              ++readings_;
              last_reading_ = now;
              return now;
            }};
  }

  Updates& updates() {
    if (!updates_) {
      updates_ = initial_update_state({}, environment());
      offer(host_->signature(InstallerMode::prehashed));
    }
    return *updates_;
  }

  void offer(std::string signature) {
    std::scoped_lock lock(updates().pending_lock);
    updates().pending = UpdateOffer{.version = *update::parse_version("0.3.5"),
                                    .download_url = *http::parse_url(host_->installer_url()),
                                    .signature = std::move(signature),
                                    .headers = {{"User-Agent", "Ferrowind-Mount/0.3.4"}}};
  }

  Desktop& desktop() {
    if (!desktop_) {
      DesktopState state{*new_account_client(), settings(), initial_reconnect_state(runtime::Clock::now()), false};
      desktop_ = std::make_shared<Desktop>(folder_.windows("data"), std::move(state), Arguments{});
    }
    return *desktop_;
  }

  Sessions& sessions() {
    if (!sessions_) {
      sessions_ = init_temporary_sessions(messages_.sink(), webview::TrayMenu(nullptr), cache_directory(), environment())
                      .value();
    }
    return *sessions_;
  }

  runtime::Task<std::expected<void, std::string>> start_install(UpdateInstallSettings settings) {
    HandOff hand_off{updates(), sink(), desktop(), sessions(), [this] { ++exit_requests_; }};
    return install_update(std::move(hand_off), std::move(settings));
  }

  std::expected<void, std::string> install(UpdateInstallSettings settings) {
    return runtime_.block_on(start_install(std::move(settings)));
  }

  // A normal mount in the `Desktop` state; its process id.
  int mount() {
    auto started = runtime_.block_on(
        start_mount(errors_.sink(), program(), mount_address, a_server(), settings(), test::test_mount_limits()));
    const int pid = started.value().child.process_id();
    auto state = runtime_.block_on(desktop().state.lock());
    state->mount = std::move(*started);
    return pid;
  }

  bool mount_slot_empty() {
    auto state = runtime_.block_on(desktop().state.lock());
    return !state->mount.has_value();
  }

  [[nodiscard]] std::vector<fs::path> update_folders() const {
    std::vector<fs::path> folders;
    const fs::path root = folder_.host() / "local" / "Ferrowind Mount" / "Updates";
    if (!fs::exists(root)) return folders;
    for (const auto& entry : fs::directory_iterator(root)) folders.push_back(entry.path());
    return folders;
  }

  std::vector<SentStatus> sent() {
    std::scoped_lock lock(events_mutex_);
    return events_;
  }

  // The events that only report download progress: downloading after the phase's own event.
  std::vector<SentStatus> progress_events() {
    std::vector<SentStatus> progress;
    bool phase_seen = false;
    for (const auto& event : sent()) {
      if (event.status["phase"] != "downloading") continue;
      if (phase_seen) progress.push_back(event);
      phase_seen = true;
    }
    return progress;
  }

  nlohmann::ordered_json last_status() { return sent().back().status; }

  static inline std::optional<win::testing::TemporaryFolder> host_folder_;
  static inline std::optional<FakeUpdateHost> host_;

  win::testing::ScopedVariable installer_log_;
  test::Recorder<webview::MessageDialog> messages_;
  std::mutex events_mutex_;
  std::vector<SentStatus> events_;
  std::size_t readings_ = 0;
  runtime::Clock::time_point first_reading_{};
  runtime::Clock::time_point last_reading_{};
  std::atomic<int> exit_requests_{0};
  std::shared_ptr<Updates> updates_;
  std::shared_ptr<Desktop> desktop_;
  std::shared_ptr<Sessions> sessions_;

 private:
  EventSink sink() {
    return [this](std::string_view, const nlohmann::ordered_json& payload) {
      std::scoped_lock lock(events_mutex_);
      events_.push_back({payload, last_reading_});
    };
  }
};

TEST(ProgressPace, lets_one_event_through_per_interval_and_none_while_the_clock_goes_back) {
  const runtime::Clock::time_point start{10s};
  ProgressPace pace(start, 250ms);
  EXPECT_FALSE(pace.due(start + 249ms)) << "the first no earlier than one interval after the start";
  EXPECT_TRUE(pace.due(start + 250ms));
  EXPECT_FALSE(pace.due(start + 400ms));
  EXPECT_FALSE(pace.due(start - 5s)) << "an earlier reading counts as no time passed";
  EXPECT_TRUE(pace.due(start + 500ms));
}

TEST_F(UpdateInstallTest, without_an_offer_asks_for_a_check_and_changes_nothing) {
  {
    std::scoped_lock lock(updates().pending_lock);
    updates().pending.reset();
  }
  EXPECT_EQ(install(install_settings(environment())), std::unexpected(std::string(no_offer_text)));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(current_update_status(updates()).phase, UpdatePhase::idle);
}

struct DownloadFailure {
  std::string_view name;
  InstallerMode served;     // what the host answers for the installer
  InstallerMode signed_as;  // whose signature the offer carries
  std::uint64_t size_limit = update::installer_size_limit;
};

class DownloadFailures : public UpdateInstallTest, public ::testing::WithParamInterface<DownloadFailure> {};

TEST_P(DownloadFailures, write_nothing_leave_stopping_alone_and_a_retry_starts_from_zero) {
  host_->set_installer(GetParam().served);
  offer(host_->signature(GetParam().signed_as));
  const int pid = mount();
  const auto settings = [&] {
    auto limited = install_settings(environment());
    limited.download_size_limit = GetParam().size_limit;
    return limited;
  };

  EXPECT_EQ(install(settings()), std::unexpected(std::string(download_failed_text)));
  EXPECT_EQ(last_status()["phase"], "error");
  EXPECT_EQ(last_status()["message"], download_failed_text);
  EXPECT_TRUE(update_folders().empty());
  EXPECT_FALSE(desktop().stopping.load());
  EXPECT_TRUE(is_running(pid)) << "nothing was stopped";

  const std::size_t before_retry = sent().size();
  EXPECT_FALSE(install(settings()));
  const auto retry = sent().at(before_retry).status;
  EXPECT_EQ(retry["phase"], "downloading");
  EXPECT_EQ(retry["downloaded"], 0);
  EXPECT_TRUE(retry["total"].is_null());
}

INSTANTIATE_TEST_SUITE_P(Cases, DownloadFailures,
                         ::testing::Values(DownloadFailure{"not_found", InstallerMode::not_found, InstallerMode::prehashed},
                                           DownloadFailure{"signed_with_another_key", InstallerMode::prehashed,
                                                           InstallerMode::wrong_key},
                                           DownloadFailure{"larger_than_the_size_limit", InstallerMode::prehashed,
                                                           InstallerMode::prehashed, 1024}),
                         [](const auto& tested) { return std::string(tested.param.name); });

TEST_F(UpdateInstallTest, while_the_exit_sequence_runs_refuses_after_the_download_and_leaves_stopping_set) {
  desktop().stopping.store(true);
  EXPECT_EQ(install(install_settings(environment())), std::unexpected(std::string(already_stopping_text)));
  EXPECT_TRUE(desktop().stopping.load());
  EXPECT_EQ(last_status()["phase"], "error");
  EXPECT_TRUE(update_folders().empty());
}

TEST_F(UpdateInstallTest, a_download_within_one_interval_sends_no_progress_and_installing_shows_the_final_counts) {
  auto settings = install_settings(with_stand_in_helper("echo failed"));
  settings.clock = [] { return runtime::Clock::time_point{}; };  // no time passes during the download
  EXPECT_FALSE(install(std::move(settings)));
  EXPECT_TRUE(progress_events().empty());
  const auto events = sent();
  const auto installing = std::ranges::find_if(events, [](const auto& event) { return event.status["phase"] == "installing"; });
  ASSERT_NE(installing, events.end());
  EXPECT_EQ(installing->status["message"], stopping_mounts);
  EXPECT_EQ(installing->status["downloaded"], host_->installer().size());
  EXPECT_EQ(installing->status["total"], host_->installer().size());
}

TEST_F(UpdateInstallTest, a_slow_download_sends_progress_no_more_often_than_every_250_ms) {
  host_->set_installer(InstallerMode::slow);  // one byte every 100 ms, without end
  auto settings = install_settings(environment());
  settings.download_limit = 3s;
  EXPECT_EQ(install(std::move(settings)), std::unexpected(std::string(download_failed_text)));

  const auto progress = progress_events();
  ASSERT_GE(progress.size(), 2U);
  auto previous = first_reading_;
  std::uint64_t downloaded = 0;
  for (const auto& event : progress) {
    EXPECT_GE(std::chrono::nanoseconds(event.clock_reading - previous).count(), std::chrono::nanoseconds(250ms).count());
    EXPECT_GT(event.status["downloaded"].get<std::uint64_t>(), downloaded);
    previous = event.clock_reading;
    downloaded = event.status["downloaded"].get<std::uint64_t>();
  }
}

TEST_F(UpdateInstallTest, temporary_session_files_left_refuse_before_the_mount_is_touched) {
  const int pid = mount();
  (void)sessions();
  fs::create_directories(folder_.host() / "cache" / ".staff-sessions" / "notes");

  EXPECT_EQ(install(install_settings(with_stand_in_helper("echo ready"))),
            std::unexpected(std::string(session_files_left_text)));
  EXPECT_TRUE(is_running(pid));
  EXPECT_FALSE(mount_slot_empty());
  EXPECT_TRUE(update_folders().empty());
  EXPECT_FALSE(desktop().stopping.load());
  EXPECT_EQ(last_status()["message"], session_files_left_text);
}

TEST_F(UpdateInstallTest, a_session_folder_that_cannot_be_swept_does_not_hold_the_hand_off) {
  (void)sessions();
  const auto unreadable = folder_.host() / "cache" / ".staff-sessions" / "0123456789abcdef0123456789abcdef";
  fs::create_directories(unreadable);
  win::testing::make_socket_file(unreadable / ".active");

  EXPECT_TRUE(install(install_settings(with_stand_in_helper("echo ready"))));
  EXPECT_EQ(exit_requests_.load(), 1);
  EXPECT_TRUE(fs::exists(unreadable));
}

struct HelperAnswer {
  std::string_view name;
  std::string script;
  bool ready;
};

class HelperAnswers : public UpdateInstallTest, public ::testing::WithParamInterface<HelperAnswer> {};

TEST_P(HelperAnswers, only_a_first_line_ready_ends_the_application) {
  const int pid = mount();
  const fs::path arguments = folder_.host() / "helper-arguments";
  const auto settings =
      install_settings(with_stand_in_helper("printf '%s\\n' \"$@\" > '" + arguments.string() + "'\n" + GetParam().script));

  const auto installed = install(settings);

  ASSERT_TRUE(ending_of(pid));
  EXPECT_EQ(ending_of(pid)->reason, "stop") << "the mount program was stopped";
  EXPECT_TRUE(mount_slot_empty()) << "and is not started again";
  EXPECT_EQ(read_text(arguments),
            std::to_string(::getpid()) + "\n" + folder_.windows("app\\VelmoraMount.exe") + "\n");
  if (GetParam().ready) {
    EXPECT_TRUE(installed);
    EXPECT_TRUE(desktop().exiting.load());
    EXPECT_EQ(exit_requests_.load(), 1);
    EXPECT_TRUE(desktop().stopping.load());
    EXPECT_EQ(update_folders().size(), 1U) << "the helper runs from its folder";
    EXPECT_EQ(last_status()["phase"], "installing");
    EXPECT_EQ(last_status()["message"], starting_installer);
  } else {
    EXPECT_EQ(installed, std::unexpected(std::string(installer_not_started_text)));
    EXPECT_FALSE(desktop().exiting.load());
    EXPECT_EQ(exit_requests_.load(), 0);
    EXPECT_FALSE(desktop().stopping.load());
    EXPECT_TRUE(update_folders().empty());
    EXPECT_EQ(last_status()["phase"], "error");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HelperAnswers,
                         ::testing::Values(HelperAnswer{"ready_with_crlf", "printf 'ready\\r\\n'", true},
                                           HelperAnswer{"failed", "echo failed", false},
                                           HelperAnswer{"ready_after_another_line", "echo starting; echo ready", false},
                                           HelperAnswer{"nothing", "exit 0", false},
                                           HelperAnswer{"failed_then_endless_output", "echo failed; yes", false}),
                         [](const auto& tested) { return std::string(tested.param.name); });

// Ends the process whose id the file holds, when the test ends, however it ends.
struct KillOnExit {
  fs::path pid_file;
  ~KillOnExit() { end(); }
  void end() const {
    const std::string pid = read_text(pid_file);
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  }
};

// A helper that closes its output without "ready" and lives on is not waited for beyond the
// limit: the hand-off fails and releases the `Desktop` mutex.
TEST_F(UpdateInstallTest, a_helper_that_closes_its_output_and_lives_on_is_given_up_after_the_limit) {
  const KillOnExit helper{folder_.host() / "helper-pid"};
  auto settings = install_settings(
      with_stand_in_helper("echo $$ > '" + helper.pid_file.string() + "'\nexec >&-\nexec sleep 600"));
  settings.helper_exit = 300ms;

  EXPECT_EQ(install(std::move(settings)), std::unexpected(std::string(installer_not_started_text)));
  EXPECT_FALSE(desktop().stopping.load());
  EXPECT_TRUE(desktop().state.try_lock()) << "the mutex was released";
}

// A helper that keeps its output open and writes nothing (an elevation prompt nobody answers, or
// a helper that hangs) is not waited for beyond the limit: it is ended, and the hand-off fails as
// a cancelled prompt does, releasing the `Desktop` mutex and `stopping`.
TEST_F(UpdateInstallTest, a_helper_that_stays_silent_is_ended_after_the_limit) {
  const KillOnExit helper{folder_.host() / "helper-pid"};
  auto settings =
      install_settings(with_stand_in_helper("echo $$ > '" + helper.pid_file.string() + "'\nexec sleep 600"));
  settings.helper_status = 1s;  // time enough for the helper to note its process id

  const auto installed = runtime_.block_on(runtime::with_time_limit(start_install(std::move(settings)), event_limit));
  ASSERT_TRUE(installed) << "the hand-off ended";
  EXPECT_EQ(*installed, std::unexpected(std::string(installer_not_started_text)));
  EXPECT_FALSE(is_running(std::stoi(read_text(helper.pid_file)))) << "the helper cannot start the installer later";
  EXPECT_FALSE(desktop().stopping.load());
  EXPECT_TRUE(desktop().state.try_lock()) << "the mutex was released";
  EXPECT_TRUE(update_folders().empty());
  EXPECT_EQ(last_status()["phase"], "error");
  EXPECT_EQ(last_status()["message"], installer_not_started_text);
  EXPECT_EQ(exit_requests_.load(), 0);
}

// A request to terminate (SIGTERM) that arrives while the hand-off waits for a silent helper
// ends the application with code 0 once the hand-off has given up.
TEST_F(UpdateInstallTest, a_request_to_terminate_during_a_silent_helper_ends_the_application_after_the_limit) {
  const KillOnExit helper{folder_.host() / "helper-pid"};
  auto settings =
      install_settings(with_stand_in_helper("echo $$ > '" + helper.pid_file.string() + "'\nexec sleep 600"));
  settings.helper_status = 1s;
  std::promise<std::expected<void, std::string>> handed_over;
  auto installed = handed_over.get_future();
  runtime_.spawn([](auto done, auto hand_off) -> runtime::Task<void> {
    done.set_value(co_await std::move(hand_off));
  }(std::move(handed_over), start_install(std::move(settings))));
  wait_until([&] { return !read_text(helper.pid_file).empty(); });

  std::vector<int> exit_codes;
  const ExitContext context{.sessions = sessions_,
                            .request_exit = [&](int code) { exit_codes.push_back(code); },
                            .limits = {.sign_in_cleanup = event_limit, .temporary_stop = event_limit, .mount_stop = event_limit}};
  const auto terminated = runtime_.block_on(
      runtime::with_time_limit(end_on_termination(context, desktop_, std::chrono::milliseconds(10)), event_limit));

  EXPECT_TRUE(terminated) << "the request to terminate was carried out";
  EXPECT_EQ(exit_codes, std::vector<int>{clean_exit_code});
  EXPECT_EQ(installed.wait_for(event_limit), std::future_status::ready) << "the hand-off gave up by itself";
  helper.end();  // so that a hand-off still waiting ends before the fixture does
  EXPECT_EQ(installed.get(), std::unexpected(std::string(installer_not_started_text)));
}

// The real helper starts the installer the update host served and records its outcome.
TEST_F(UpdateInstallTest, swapwright_starts_the_verified_installer_beside_itself) {
  ASSERT_TRUE(install(install_settings(environment())));
  const fs::path log = folder_.host() / "installer.log";
  wait_until([&] { return !read_text(log).empty(); });
  const std::string installation = *win::parent_path(*application_environment().executable_path());
  EXPECT_EQ(nlohmann::json::parse(read_text(log)).at("arguments"),
            nlohmann::json({"/S", "/UPDATEPID=" + std::to_string(::getpid()), "/D=" + installation}));

  ASSERT_EQ(update_folders().size(), 1U);
  const fs::path result = update_folders()[0] / "result.txt";
  wait_until([&] { return read_text(result) == "Update installed successfully."; });
  EXPECT_EQ(read_text(result), "Update installed successfully.");
}

}  // namespace
}  // namespace velmora::desktop
