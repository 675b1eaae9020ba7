#include "velmora/desktop/shell/exit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>

#include "velmora/desktop/state/desktop_state.hpp"
#include "mount_fixture.hpp"

namespace velmora::desktop::test {
namespace {

using runtime::Task;
using ExitOutcome = std::expected<void, std::string>;

constexpr std::string_view a_link = "ferrowind-mount:open?server=alpha&token=exit-5d2e";
constexpr std::string_view still_saving_text =
    "Still waiting for the mount to finish saving. Try again shortly; the mount has not been killed.";
constexpr std::string_view sign_in_still_ending_text = "Still finishing browser sign-in cleanup. Please try again shortly.";
constexpr std::string_view session_still_stopping_text =
    "A temporary session is still stopping. Its recovery files have been kept.";

// The exit requests the application would have made, and what the stand-in's log held at each.
struct ExitRequest {
  int code = -1;
  std::size_t ended_programs = 0;
};

// First among the bases, so that it outlives the runtime, whose tasks may still record.
struct Recorders {
  Recorder<ExitRequest> exit_requests_;
  Recorder<webview::MessageDialog> messages_;
};

// `Desktop` with a remembered server to reconnect, the temporary sessions, the stand-in mount
// program for both kinds, and an exit context whose limits a test shortens step by step.
class ExitSequenceTest : protected Recorders, public MountTest {
 protected:
  ExitSequenceTest() {
    DesktopState state{*new_account_client(), settings(), initial_reconnect_state(runtime::Clock::now()), true};
    state.reconnect.server = "alpha";
    state.reconnect.message = "Ferrowind is temporarily unavailable. Retrying in the background.";
    desktop_ = std::make_shared<Desktop>(folder_.windows("data"), std::move(state), Arguments{});
    sessions_ = init_temporary_sessions(messages_.sink(), webview::TrayMenu(nullptr), cache_directory(), environment())
                    .value();
    context_.sessions = sessions_;
    context_.request_exit = [this, record = exit_requests_.sink()](int code) {
      record(ExitRequest{code, ended_programs()});
    };
    context_.limits = ExitLimits{.sign_in_cleanup = event_limit, .temporary_stop = event_limit, .mount_stop = event_limit};
  }

  win::Environment environment() const {
    return application_environment().with_variable("LOCALAPPDATA", folder_.windows("local"));
  }

  std::size_t ended_programs() const {
    return static_cast<std::size_t>(std::ranges::count(log(), std::string("ended"), &LogEntry::event));
  }

  // A normal mount in the shared state, as a connect leaves it; its process id.
  int mount() {
    auto started = runtime_.block_on(start_mount(errors_.sink(), program(), "https://alpha.servers.localhost:50000",
                                                 a_server(), settings(), test_mount_limits()));
    const int pid = started.value().child.process_id();
    state()->mount = std::move(*started);
    return pid;
  }

  // A running temporary session; its process id.
  int open_session() {
    runtime_.block_on(open_temporary_session(*desktop_, *sessions_, std::string(a_link), environment()));
    return runtime_.block_on([](Sessions& sessions) -> Task<int> {
      auto children = co_await sessions.children.lock();
      co_return children->back().process_id();
    }(*sessions_));
  }

  runtime::MutexProtected<DesktopState>::Guard state() const { return std::move(*desktop_->state.try_lock()); }

  ExitOutcome exit() { return runtime_.block_on(exit_sequence(context_, *desktop_)); }

  // An exit that runs on while the test goes on; the test waits for its outcome before it ends.
  std::future<ExitOutcome> start_exit() {
    std::promise<ExitOutcome> outcome;
    auto future = outcome.get_future();
    runtime_.spawn([](std::promise<ExitOutcome> result, ExitContext context,
                      std::shared_ptr<Desktop> desktop) -> Task<void> {
      result.set_value(co_await exit_sequence(std::move(context), *desktop));
    }(std::move(outcome), context_, desktop_));
    return future;
  }

  // A sign-in that ends only when the test drops it.
  std::optional<SignInGuard> pending_sign_in() { return begin_browser_sign_in(desktop_->sign_in).value(); }

  // Blocks until the exit sequence has cancelled the sign-in.
  void wait_for_cancel(SignInGuard& sign_in) {
    ASSERT_EQ(runtime_.block_on(with_limit(sign_in.cancel_receiver().wait_for_change())),
              runtime::WatchChange::changed);
  }

  template <typename T>
  static Task<T> with_limit(Task<T> task) {
    auto outcome = co_await runtime::with_time_limit(std::move(task), event_limit);
    if (!outcome) throw std::runtime_error("timed out");
    co_return std::move(*outcome);
  }

  void expect_stop_released_and_nothing_asked() {
    EXPECT_FALSE(desktop_->stopping);
    EXPECT_FALSE(desktop_->exiting);
    EXPECT_TRUE(exit_requests_.values().empty());
  }

  std::shared_ptr<Desktop> desktop_;
  std::shared_ptr<Sessions> sessions_;
  ExitContext context_;
};

TEST_F(ExitSequenceTest, with_nothing_running_asks_at_once_to_exit_with_code_zero_and_keeps_stopping_set) {
  EXPECT_EQ(exit(), ExitOutcome{});
  const auto requests = exit_requests_.values();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].code, 0);
  EXPECT_TRUE(desktop_->stopping);
  EXPECT_TRUE(desktop_->exiting);
  EXPECT_EQ(state()->reconnect.server, std::nullopt);
}

TEST_F(ExitSequenceTest, ends_the_sign_in_then_the_temporary_sessions_then_the_mount_before_asking_to_exit) {
  const int mounted = mount();
  const int session = open_session();
  auto sign_in = pending_sign_in();
  // The sign-in records how many programs had ended when it was told to stop, then ends.
  std::optional<std::size_t> ended_at_cancel;
  runtime_.spawn([](std::optional<SignInGuard> guard, std::optional<std::size_t>& seen,
                    std::function<std::size_t()> ended) -> Task<void> {
    co_await guard->cancel_receiver().wait_for_change();
    seen = ended();
  }(std::move(sign_in), ended_at_cancel, [this] { return ended_programs(); }));

  EXPECT_EQ(exit(), ExitOutcome{});

  EXPECT_EQ(ended_at_cancel, 0U);
  const auto entries = log();
  std::vector<int> ended;
  for (const auto& entry : entries) {
    if (entry.event == "ended") ended.push_back(entry.pid);
  }
  EXPECT_EQ(ended, (std::vector<int>{session, mounted}));
  EXPECT_EQ(ending_of(session)->reason, "stop");
  EXPECT_EQ(ending_of(mounted)->reason, "stop");
  const auto requests = exit_requests_.values();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].code, 0);
  EXPECT_EQ(requests[0].ended_programs, 2U) << "the exit is asked for once both programs have ended";

  EXPECT_FALSE(drive_entry('M'));
  EXPECT_TRUE(std::filesystem::is_empty(folder_.host() / "cache" / ".staff-sessions"));
  auto locked = state();
  EXPECT_FALSE(locked->mount);
  EXPECT_EQ(locked->reconnect.server, std::nullopt);
  EXPECT_EQ(locked->reconnect.message, std::nullopt);
}

TEST_F(ExitSequenceTest, refuses_while_another_stop_holds_the_flag_and_leaves_everything_as_it_is) {
  const int mounted = mount();
  desktop_->stopping = true;  // an update hand-off, say

  EXPECT_EQ(exit(), std::unexpected(std::string(already_stopping_text)));
  EXPECT_TRUE(desktop_->stopping) << "the flag stays as its owner set it";
  EXPECT_TRUE(exit_requests_.values().empty());
  EXPECT_TRUE(state()->mount->child.holds_input());
  EXPECT_TRUE(is_running(mounted));
  EXPECT_EQ(state()->reconnect.server, "alpha");
  desktop_->stopping = false;
}

TEST_F(ExitSequenceTest, a_second_exit_while_one_runs_fails_at_once_and_the_first_goes_on) {
  auto sign_in = pending_sign_in();
  auto first = start_exit();
  wait_for_cancel(*sign_in);

  EXPECT_EQ(exit(), std::unexpected(std::string(already_stopping_text)));
  EXPECT_TRUE(desktop_->stopping);
  EXPECT_TRUE(exit_requests_.values().empty());

  sign_in.reset();
  EXPECT_EQ(first.get(), ExitOutcome{});
  const auto requests = exit_requests_.values();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].code, 0);
}

TEST_F(ExitSequenceTest, a_sign_in_that_does_not_end_in_time_fails_before_anything_is_stopped) {
  const int mounted = mount();
  const int session = open_session();
  auto sign_in = pending_sign_in();
  context_.limits.sign_in_cleanup = short_ready;

  EXPECT_EQ(exit(), std::unexpected(std::string(sign_in_still_ending_text)));
  expect_stop_released_and_nothing_asked();
  EXPECT_TRUE(sign_in->cancel_requested());
  EXPECT_TRUE(is_running(session));
  EXPECT_TRUE(state()->mount->child.holds_input());
  EXPECT_TRUE(is_running(mounted));
  EXPECT_EQ(state()->reconnect.server, "alpha");

  sign_in.reset();
  EXPECT_EQ(exit(), ExitOutcome{}) << "a new exit can start at once";
}

TEST_F(ExitSequenceTest, a_temporary_session_that_does_not_stop_in_time_fails_before_the_mount_is_touched) {
  const int mounted = mount();
  behave("ignore-stop");
  const int session = open_session();
  context_.limits.temporary_stop = short_ready;

  EXPECT_EQ(exit(), std::unexpected(std::string(session_still_stopping_text)));
  expect_stop_released_and_nothing_asked();
  EXPECT_TRUE(is_running(session));
  EXPECT_TRUE(state()->mount->child.holds_input());
  EXPECT_TRUE(is_running(mounted));
  EXPECT_EQ(state()->reconnect.server, "alpha");
}

// With or without a session to stop first.
class SweepFailure : public ExitSequenceTest, public ::testing::WithParamInterface<bool> {};

// GCC 12 warns falsely on reading an engaged std::optional (GCC bug 80635).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST_P(SweepFailure, does_not_hold_the_exit_once_no_session_runs) {
  const std::optional<int> session = GetParam() ? std::optional(open_session()) : std::nullopt;
  // A session folder whose marker no open can read: every sweep fails on it.
  const auto unreadable = folder_.host() / "cache" / ".staff-sessions" / "0123456789abcdef0123456789abcdef";
  std::filesystem::create_directories(unreadable);
  win::testing::make_socket_file(unreadable / ".active");

  EXPECT_EQ(exit(), ExitOutcome{});
  const auto requests = exit_requests_.values();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].code, 0);
  if (session) {
    EXPECT_EQ(ending_of(*session)->reason, "stop");
  }
  EXPECT_TRUE(std::filesystem::exists(unreadable)) << "left for the next start's sweep";
}
#pragma GCC diagnostic pop

INSTANTIATE_TEST_SUITE_P(Cases, SweepFailure, ::testing::Bool(),
                         [](const auto& tested) { return tested.param ? "session_running" : "no_session"; });

TEST_F(ExitSequenceTest, a_mount_that_does_not_stop_in_time_is_kept_running_and_will_not_be_remounted) {
  behave("ignore-stop");
  const int mounted = mount();
  context_.limits.mount_stop = short_ready;

  EXPECT_EQ(exit(), std::unexpected(std::string(still_saving_text)));
  expect_stop_released_and_nothing_asked();
  EXPECT_TRUE(is_running(mounted)) << "the mount program is never killed";
  EXPECT_TRUE(drive_entry('M'));
  {
    auto locked = state();
    ASSERT_TRUE(locked->mount);
    EXPECT_FALSE(locked->mount->child.holds_input());
    EXPECT_EQ(locked->reconnect.server, std::nullopt);
    EXPECT_EQ(locked->reconnect.message, std::nullopt);
  }

  // Once the program has ended, the next exit only collects it.
  ASSERT_TRUE(state()->mount->child.terminate());
  context_.limits.mount_stop = event_limit;
  EXPECT_EQ(exit(), ExitOutcome{});
  EXPECT_FALSE(state()->mount);
}

TEST_F(ExitSequenceTest, unsaved_edits_after_the_mount_stopped_fail_the_exit) {
  behave("leave-recovery-file");
  mount();
  const std::string cache = state()->mount->cache;

  EXPECT_EQ(exit(), std::unexpected("The drive is disconnected, but unsaved edits remain in " + cache +
                                    ". Keep this folder and recover these edits before changing cache location."));
  expect_stop_released_and_nothing_asked();
  EXPECT_FALSE(state()->mount);
}

TEST_F(ExitSequenceTest, waits_for_whoever_holds_the_desktop_mutex_and_stops_the_mount_it_leaves) {
  auto held = state();  // a connect in progress
  auto pending_exit = start_exit();
  auto started = runtime_.block_on(start_mount(errors_.sink(), program(), "https://alpha.servers.localhost:50000",
                                               a_server(), settings(), test_mount_limits()));
  const int mounted = started.value().child.process_id();
  held->mount = std::move(*started);
  EXPECT_TRUE(exit_requests_.values().empty());
  held.unlock();

  EXPECT_EQ(pending_exit.get(), ExitOutcome{});
  EXPECT_EQ(exit_requests_.values().size(), 1U);
  EXPECT_EQ(ending_of(mounted)->reason, "stop");
  EXPECT_FALSE(state()->mount);
}

TEST_F(ExitSequenceTest, an_exit_abandoned_half_way_clears_stopping) {
  auto sign_in = pending_sign_in();
  const auto abandoned =
      runtime_.block_on(runtime::with_time_limit(exit_sequence(context_, *desktop_), short_ready));
  EXPECT_FALSE(abandoned);
  expect_stop_released_and_nothing_asked();
}

// --- A request to terminate -------------------------------------------------------------------

constexpr auto short_check_period = std::chrono::milliseconds(10);

TEST_F(ExitSequenceTest, a_request_to_terminate_stops_everything_and_ends_with_code_zero) {
  const int mounted = mount();
  runtime_.block_on(end_on_termination(context_, desktop_, short_check_period));
  const auto requests = exit_requests_.values();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].code, 0);
  EXPECT_EQ(ending_of(mounted)->reason, "stop");
}

TEST_F(ExitSequenceTest, a_request_to_terminate_still_ends_the_process_when_the_mount_does_not_stop) {
  behave("ignore-stop");
  const int mounted = mount();
  context_.limits.mount_stop = short_ready;

  runtime_.block_on(end_on_termination(context_, desktop_, short_check_period));
  const auto requests = exit_requests_.values();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].code, 1);
  EXPECT_TRUE(desktop_->exiting) << "so that the event loop lets the request through";
  EXPECT_TRUE(is_running(mounted)) << "the mount program is left to end by itself, never killed";
}

TEST_F(ExitSequenceTest, a_request_to_terminate_during_another_stop_lets_it_finish_and_takes_over_when_it_gives_up) {
  const int mounted = mount();
  desktop_->stopping = true;  // another stop is under way
  std::promise<void> ended;
  auto terminated = ended.get_future();
  runtime_.spawn([](std::promise<void> done, Task<void> termination) -> Task<void> {
    co_await std::move(termination);
    done.set_value();
  }(std::move(ended), end_on_termination(context_, desktop_, short_check_period)));
  EXPECT_TRUE(is_running(mounted));
  EXPECT_TRUE(exit_requests_.values().empty());

  desktop_->stopping = false;  // ... and gives up
  terminated.get();
  const auto requests = exit_requests_.values();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].code, 0);
  EXPECT_EQ(ending_of(mounted)->reason, "stop");
}

}  // namespace
}  // namespace velmora::desktop::test
