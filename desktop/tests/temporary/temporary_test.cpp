#include "velmora/desktop/temporary/temporary.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "velmora/desktop/state/desktop_state.hpp"
#include "mount_fixture.hpp"
#include "velmora/desktop/temporary/temporary_cleanup.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::event_limit;

constexpr std::string_view a_link = "ferrowind-mount:open?server=alpha&token=secret-7f3a";
constexpr std::string_view link_secret = "secret-7f3a";
constexpr std::string_view stale_session_name = "0123456789abcdef0123456789abcdef";
constexpr auto short_limit = 300ms;

using MessageLog = test::Recorder<webview::MessageDialog>;

// A session folder the sweep removes, and one that makes it fail.
void finished_session(const fs::path& root) {
  fs::create_directories(root / stale_session_name / "files");
  std::ofstream(root / stale_session_name / ".active");
}

void unreadable_session(const fs::path& root) {
  fs::create_directories(root / stale_session_name);
  win::testing::make_socket_file(root / stale_session_name / ".active");
}

// First among the bases, so that it outlives the runtime, whose tasks may still show a message.
struct ShownMessages {
  MessageLog messages_;
};

class TemporarySessionsTest : protected ShownMessages, public test::MountTest {
 protected:
  [[nodiscard]] fs::path local_root() const { return folder_.host() / "local" / "Ferrowind Mount" / "Sessions"; }
  [[nodiscard]] fs::path cache_root() const { return folder_.host() / "cache" / ".staff-sessions"; }

  [[nodiscard]] win::Environment environment() const {
    return application_environment().with_variable("LOCALAPPDATA", folder_.windows("local"));
  }

  std::shared_ptr<Sessions> init() {
    auto sessions =
        init_temporary_sessions(messages_.sink(), webview::TrayMenu(nullptr), cache_directory(), environment());
    EXPECT_TRUE(sessions) << sessions.error();
    return sessions ? *sessions : nullptr;
  }

  Desktop& desktop() {
    if (!desktop_) {
      DesktopState state{*new_account_client(), settings(), initial_reconnect_state(runtime::Clock::now()), false};
      desktop_ = std::make_unique<Desktop>(folder_.windows("data"), std::move(state), Arguments{});
    }
    return *desktop_;
  }

  void open(Sessions& sessions, std::string_view link = a_link) {
    open(sessions, environment(), link);
  }
  void open(Sessions& sessions, const win::Environment& environment, std::string_view link = a_link) {
    runtime_.block_on(open_temporary_session(desktop(), sessions, std::string(link), environment));
  }

  std::vector<int> listed(Sessions& sessions) {
    return runtime_.block_on([&]() -> runtime::Task<std::vector<int>> {
      auto children = co_await sessions.children.lock();
      std::vector<int> ids;
      for (const auto& child : *children) ids.push_back(child.process_id());
      co_return ids;
    }());
  }

  // The session folders the stand-in made, by name.
  [[nodiscard]] std::vector<std::string> session_folders() const {
    std::vector<std::string> names;
    if (!fs::exists(cache_root())) return names;
    for (const auto& entry : fs::directory_iterator(cache_root())) names.push_back(entry.path().filename());
    return names;
  }

  // Tells the listed sessions at these positions to stop, as if they had ended by themselves.
  void end_sessions(Sessions& sessions, std::vector<std::size_t> positions) {
    std::vector<int> ids;
    runtime_.block_on([&]() -> runtime::Task<void> {
      auto children = co_await sessions.children.lock();
      for (const auto position : positions) {
        (*children)[position].write_line_and_close_input("stop");
        ids.push_back((*children)[position].process_id());
      }
    }());
    for (const int id : ids) ASSERT_TRUE(wait_for_end_of(id));
  }

  std::expected<SessionsStopped, std::string> stop(Sessions& sessions, runtime::Clock::duration limit = event_limit) {
    return runtime_.block_on(stop_temporary_sessions(sessions, limit));
  }

  std::unique_ptr<Desktop> desktop_;
};

TEST_F(TemporarySessionsTest, without_localappdata_there_are_no_temporary_sessions) {
  // An empty or relative value would make a root of the working folder, which the sweep clears.
  for (const std::optional<std::string>& unusable :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(".")}) {
    auto sessions = init_temporary_sessions(messages_.sink(), webview::TrayMenu(nullptr), cache_directory(),
                                            environment().with_variable("LOCALAPPDATA", unusable));
    ASSERT_FALSE(sessions) << unusable.value_or("(not set)");
    EXPECT_EQ(sessions.error(), "Cannot locate temporary sessions.");
  }
}

TEST_F(TemporarySessionsTest, start_up_sweeps_both_roots_and_shows_a_failed_sweep_without_failing) {
  finished_session(local_root());
  finished_session(cache_root());
  auto sessions = init();
  EXPECT_FALSE(fs::exists(local_root() / stale_session_name));
  EXPECT_FALSE(fs::exists(cache_root() / stale_session_name));
  EXPECT_TRUE(messages_.values().empty());
  EXPECT_EQ(sessions->close_item.id, "close-temporary");
  EXPECT_EQ(sessions->close_item.text, "Close temporary sessions");

  unreadable_session(local_root());
  ASSERT_TRUE(init());
  const auto shown = messages_.values();
  ASSERT_EQ(shown.size(), 1U);
  EXPECT_EQ(shown[0].title, "Ferrowind Mount");
  EXPECT_EQ(shown[0].text, cleanup_failed_text);
}

TEST_F(TemporarySessionsTest, the_sweep_reports_what_is_left_and_stops_at_the_first_failing_root) {
  auto sessions = init();
  finished_session(cache_root());
  EXPECT_EQ(sweep_temporary_sessions(*sessions), false);
  fs::create_directories(cache_root() / "notes");
  EXPECT_EQ(sweep_temporary_sessions(*sessions), true) << "an unrecognised entry is left behind";

  // The cache root (…\cache\.staff-sessions) comes before the local one (…\local\…) in path order.
  unreadable_session(cache_root());
  finished_session(local_root());
  EXPECT_EQ(sweep_temporary_sessions(*sessions), std::unexpected(std::string(cleanup_failed_text)));
  EXPECT_TRUE(fs::exists(local_root() / stale_session_name)) << "later roots are not visited";
}

TEST_F(TemporarySessionsTest, a_session_runs_in_the_cache_folder_is_kept_while_live_and_swept_once_stopped) {
  auto sessions = init();
  behave("error-after-ready");  // its report tells the test that the session folder is there
  open(*sessions);
  ASSERT_EQ(listed(*sessions).size(), 1U);
  const auto shown = messages_.wait_for(1);
  ASSERT_EQ(shown.size(), 1U);
  ASSERT_EQ(session_folders().size(), 1U);
  EXPECT_EQ(sweep_temporary_sessions(*sessions), true) << "a live session is kept";
  EXPECT_EQ(session_folders().size(), 1U);

  EXPECT_TRUE(stop(*sessions));
  EXPECT_TRUE(listed(*sessions).empty());
  EXPECT_TRUE(session_folders().empty()) << "swept once its program had ended";
  EXPECT_EQ(ending_of(started_pids().at(0))->reason, "stop");
}

TEST_F(TemporarySessionsTest, the_link_travels_only_in_the_program_environment_and_no_dialog_shows_it) {
  auto sessions = init();
  behave("error-after-ready");
  open(*sessions);
  const auto shown = messages_.wait_for(1);
  ASSERT_EQ(shown.size(), 1U);
  EXPECT_EQ(shown[0].text.find(link_secret), std::string::npos) << shown[0].text;
  const int pid = listed(*sessions).at(0);
  std::ifstream environ_file("/proc/" + std::to_string(pid) + "/environ");
  const std::string environ((std::istreambuf_iterator<char>(environ_file)), std::istreambuf_iterator<char>());
  EXPECT_NE(environ.find("VELMORA_ADMIN_LINK=" + std::string(a_link) + '\0'), std::string::npos);
  EXPECT_NE(environ.find("VELMORA_STAFF_SESSION_ROOT=" + session_root_in(cache_directory()) + '\0'),
            std::string::npos);
  EXPECT_EQ(log().front().arguments, (std::vector<std::string>{"--admin-link", "--events-json"}));
  EXPECT_TRUE(stop(*sessions));
}

TEST_F(TemporarySessionsTest, a_ninth_link_is_refused_while_eight_are_listed_even_when_they_have_ended) {
  auto sessions = init();
  behave("exit-after-ready");
  for (int index = 0; index < 8; ++index) open(*sessions);
  const auto ids = listed(*sessions);
  ASSERT_EQ(ids.size(), 8U);
  for (const int id : ids) ASSERT_TRUE(wait_for_end_of(id));

  open(*sessions);
  const auto shown = messages_.values();
  ASSERT_EQ(shown.size(), 1U);
  EXPECT_EQ(shown[0].title, "Ferrowind Mount temporary session");
  EXPECT_EQ(shown[0].text, "Close an existing temporary session before opening another.");
  EXPECT_EQ(listed(*sessions), ids) << "none was dropped and none started";
  EXPECT_TRUE(stop(*sessions));
}

// The program reports an error twice, each time after the line the behaviour names.
class SessionErrorReports : public TemporarySessionsTest, public ::testing::WithParamInterface<std::string_view> {};

TEST_P(SessionErrorReports, show_one_dialog_naming_the_root) {
  behave(std::string(GetParam()) + ",exit-after-ready");
  const std::string root = session_root_in(cache_directory());
  auto child = launch_mount_program(runtime_.executor(),
                                    temporary_session_command(program(), a_link, root));
  ASSERT_TRUE(child);
  runtime_.block_on(read_temporary_events(messages_.sink(), *child->take_output(), root));

  const auto shown = messages_.values();
  ASSERT_EQ(shown.size(), 1U);
  EXPECT_EQ(shown[0].title, "Ferrowind Mount temporary session");
  EXPECT_EQ(shown[0].text, "Temporary session needs attention. Check the server address and access. "
                           "Unfinished edits are kept in " + root + ".");
  EXPECT_EQ(ending_of(child->process_id())->reason, "exit-after-ready");
}

// A line the reader cannot take is skipped rather than ending the reader.
INSTANTIATE_TEST_SUITE_P(Cases, SessionErrorReports,
                         ::testing::Values("error-after-ready", "invalid-utf8-after-ready",
                                           "line-over-a-mebibyte-after-ready"),
                         [](const auto& tested) {
                           std::string name(tested.param);
                           std::ranges::replace(name, '-', '_');
                           return name;
                         });

struct RefusalCase {
  std::string_view name;
  std::function<void(Settings&, std::atomic<bool>& stopping, win::Environment&)> arrange;
  std::string_view sentence;
};

class OpenRefusalTest : public TemporarySessionsTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(OpenRefusalTest, a_refused_open_starts_nothing_and_shows_its_sentence) {
  auto sessions = init();
  win::Environment environment = this->environment();
  {
    auto state = runtime_.block_on(desktop().state.lock());
    GetParam().arrange(state->settings, desktop().stopping, environment);
  }
  open(*sessions, environment);
  const auto shown = messages_.values();
  ASSERT_EQ(shown.size(), 1U);
  EXPECT_EQ(shown[0].title, "Ferrowind Mount temporary session");
  EXPECT_EQ(shown[0].text, GetParam().sentence);
  EXPECT_EQ(shown[0].text.find(link_secret), std::string::npos);
  EXPECT_TRUE(started_pids().empty());
  EXPECT_TRUE(listed(*sessions).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, OpenRefusalTest,
    ::testing::Values(
        RefusalCase{"invalid_cache_setting",
                    [](Settings& settings, auto&, auto&) { settings.cache_directory = "cache"; },
                    "Choose a local cache folder outside the mounted drive."},
        RefusalCase{"stopping", [](auto&, std::atomic<bool>& stopping, auto&) { stopping = true; },
                    "The app is stopping or installing an update. Please wait."},
        RefusalCase{"no_executable_path",
                    [](auto&, auto&, win::Environment& environment) {
                      environment = environment.with_executable_path(std::nullopt);
                    },
                    "Cannot locate the mount helper."}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(TemporarySessionsTest, a_start_that_fails_still_adds_its_root_for_the_sweep) {
  auto sessions = init();
  const auto elsewhere = environment().with_executable_path(folder_.windows("empty\\VelmoraMount.exe"));
  auto state = runtime_.block_on(desktop().state.lock());
  state->settings.cache_directory = folder_.windows("other-cache");
  state.unlock();
  open(*sessions, elsewhere);
  const auto shown = messages_.values();
  ASSERT_EQ(shown.size(), 1U);
  EXPECT_EQ(shown[0].text, "Cannot start the temporary mount helper.");
  std::scoped_lock lock(sessions->roots.mutex);
  EXPECT_TRUE(sessions->roots.folders.contains(folder_.windows("other-cache\\.staff-sessions")));
}

TEST_F(TemporarySessionsTest, pruning_drops_the_ended_programs_and_keeps_the_order_of_the_rest) {
  auto sessions = init();
  for (int index = 0; index < 4; ++index) open(*sessions);
  const auto ids = listed(*sessions);
  ASSERT_EQ(ids.size(), 4U);
  end_sessions(*sessions, {0, 2});
  runtime_.block_on([&]() -> runtime::Task<void> {
    auto children = co_await sessions->children.lock();
    prune_exited_helpers(*children);
  }());
  EXPECT_EQ(listed(*sessions), (std::vector<int>{ids[1], ids[3]}));
  EXPECT_TRUE(stop(*sessions));
}

TEST_F(TemporarySessionsTest, stopping_tells_every_session_before_waiting_and_keeps_all_when_one_is_late) {
  auto sessions = init();
  behave("stop-delay-ms=3000");
  open(*sessions);
  open(*sessions);
  const auto ids = listed(*sessions);

  EXPECT_EQ(stop(*sessions, short_limit),
            std::unexpected(std::string("A temporary session is still stopping. Its recovery files have been kept.")));
  EXPECT_EQ(listed(*sessions), ids) << "both stay listed";
  ASSERT_TRUE(wait_for_end_of(ids[1])) << "the second heard the line while the first was waited for";
  EXPECT_EQ(ending_of(ids[1])->reason, "stop");
}

TEST_F(TemporarySessionsTest, stopping_with_no_session_still_sweeps) {
  auto sessions = init();
  finished_session(cache_root());
  EXPECT_TRUE(stop(*sessions));
  EXPECT_FALSE(fs::exists(cache_root() / stale_session_name));

  unreadable_session(cache_root());
  const auto stopped = stop(*sessions);
  ASSERT_TRUE(stopped) << "nothing runs, so the stop itself succeeds";
  EXPECT_EQ(stopped->sweep, std::unexpected(std::string(cleanup_failed_text)));
  EXPECT_TRUE(messages_.values().empty()) << "the caller reports it";
}

// A file system whose daemon never answers, mounted at a session folder, and a link into it in the
// other root: neither the sweep at start-up nor the one once the sessions have stopped for Exit
// waits for it, and both leave it alone.
TEST_F(TemporarySessionsTest, a_mount_that_never_answers_holds_up_neither_start_up_nor_exit) {
  fs::create_directories(local_root() / stale_session_name);
  auto mount = win::testing::TestMount::unanswered(local_root() / stale_session_name);
  if (!mount) GTEST_SKIP() << mount.error();
  fs::create_directories(cache_root());
  fs::create_directory_symlink(local_root() / stale_session_name / "files", cache_root() / stale_session_name);

  std::shared_ptr<Sessions> sessions;
  EXPECT_TRUE(win::testing::ends_within([&] { sessions = init(); }, {&*mount})) << "start-up waited for it";
  ASSERT_TRUE(sessions);
  std::expected<SessionsStopped, std::string> stopped;
  const auto stop_on_threads_that_see_the_mount = [&] {
    const runtime::Runtime runtime;
    stopped = runtime.block_on(stop_temporary_sessions(*sessions, event_limit));
  };
  EXPECT_TRUE(win::testing::ends_within(stop_on_threads_that_see_the_mount, {&*mount})) << "Exit waited for it";
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->sweep, true) << "both are left behind";
  EXPECT_TRUE(fs::is_symlink(cache_root() / stale_session_name));
  EXPECT_TRUE(messages_.values().empty());
}

TEST_F(TemporarySessionsTest, the_watcher_sweeps_once_the_last_session_has_ended_by_itself) {
  auto sessions = init();
  behave("exit-after-ready");
  open(*sessions);
  open(*sessions);
  // The sweep's failure is what the test can wait for.
  unreadable_session(cache_root());
  runtime_.spawn(watch_temporary_sessions(sessions, 20ms));

  const auto shown = messages_.wait_for(1);
  ASSERT_EQ(shown.size(), 1U);
  EXPECT_EQ(shown[0].title, "Ferrowind Mount");
  EXPECT_EQ(shown[0].text, cleanup_failed_text);
  EXPECT_TRUE(listed(*sessions).empty());
}

}  // namespace
}  // namespace velmora::desktop
