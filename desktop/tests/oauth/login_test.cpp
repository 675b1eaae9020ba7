// The login command end to end below the window: the fake browser as the desktop's default
// browser, the stand-in service over HTTPS, the real loopback listener and the stand-in mount
// program beside the executable. The application was signed in before each test (its "previous
// session"), so every test can tell what a sign-in replaced, kept and revoked.
#include "velmora/desktop/oauth/login.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <memory>

#include "account_fixture.hpp"
#include "fake_browser_desktop.hpp"
#include "velmora/desktop/state/desktop_state.hpp"
#include "mount_fixture.hpp"
#include "velmora/desktop/account/saved_session.hpp"
#include "velmora/desktop/account/service_requests.hpp"
#include "velmora/http/form.hpp"
#include "velmora/http/url.hpp"

namespace velmora::desktop::test {
namespace {

using testing::Approval;
using Outcome = std::expected<void, std::string>;

constexpr std::string_view authorize_endpoint = "/oauth/authorize";
constexpr std::string_view cancelled_text = "Sign-in cancelled.";

class LoginTest : public MountTest {
 public:
  static void SetUpTestSuite() {
    auto desktop = FakeBrowserDesktop::create(VELMORA_FAKE_BROWSER, false);
    ASSERT_TRUE(desktop) << desktop.error();
    browser_desktop_ = std::move(*desktop);
  }

  static void TearDownTestSuite() { browser_desktop_.reset(); }

 protected:
  LoginTest() {
    std::filesystem::create_directories(folder_.host() / "data");
    AccountClient previous = signed_in_alpha_client(service_, new_account_client(account_options()).value(), data_dir());
    EXPECT_TRUE(list_servers(previous));
    previous_refresh_ = previous.saved->refresh_token;
    DesktopState state{std::move(previous), settings(), initial_reconnect_state(clock_.now()), true};
    desktop_ = std::make_shared<Desktop>(data_dir(), std::move(state), Arguments{});

    context_.connection.events.mount_error = errors_.sink();
    context_.connection.environment = application_environment();
    context_.connection.limits = ConnectionLimits{.tick = 10ms, .forced_stop = short_ready, .mount = test_mount_limits()};
    context_.connection.clock = clock_.function();
    context_.account = account_options();
    context_.callback = CallbackLimits{.wait = 60s, .connection = 10s};
  }

  ~LoginTest() override {
    if (auto locked = desktop_->state.try_lock(); locked && (*locked)->mount) {
      (void)runtime_.block_on(stop_mount((*locked)->mount, event_limit));
    }
  }

  AccountOptions account_options() const {
    return AccountOptions{.service_host = service_.service_host(),
                          .server_host_suffix = std::string(server_suffix),
                          .extra_ca_file = service_.ca_file().string(),
                          .clock = clock_.function()};
  }

  std::string data_dir() const { return folder_.windows("data"); }

  // Starts the command on the runtime; the test may act while it runs.
  std::future<Outcome> start_login(bool read_only = false) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    runtime_.spawn(run_login(promise, read_only));
    return future;
  }

  runtime::Task<void> run_login(std::shared_ptr<std::promise<Outcome>> promise, bool read_only) {
    promise->set_value(co_await login(context_, *desktop_, read_only));
  }

  Outcome finished(std::future<Outcome>& running) {
    EXPECT_EQ(running.wait_for(60s), std::future_status::ready);
    return running.get();
  }

  Outcome sign_in(bool read_only = false) {
    auto running = start_login(read_only);
    return finished(running);
  }

  // The shared state, locked until the end of the full expression.
  runtime::MutexProtected<DesktopState>::Guard state() const { return std::move(*desktop_->state.try_lock()); }

  Saved saved_on_disk() const { return read_saved(load_protected_json(data_dir(), oauth_file_name).value()).value(); }

  // GCC 12 warns falsely on moving a short std::string (GCC bug 109299).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
  std::vector<ReceivedRequest> requests_to(std::string_view endpoint) const {
    std::vector<ReceivedRequest> found;
    for (ReceivedRequest& request : service_.requests()) {
      if (request.path() == std::string(FakeService::base_path) + std::string(endpoint)) found.push_back(std::move(request));
    }
    return found;
  }
#pragma GCC diagnostic pop

  // Waits until the service has received a request to the endpoint.
  bool wait_for_request_to(std::string_view endpoint) {
    for (std::size_t seen = service_.requests().size();; ++seen) {
      if (!requests_to(endpoint).empty()) return true;
      if (!service_.wait_for_requests(seen + 1, event_limit)) return false;
    }
  }

  // The token requests that exchanged an authorization code (the previous session's refreshes aside).
  std::vector<ReceivedRequest> code_exchanges() const {
    std::vector<ReceivedRequest> found = requests_to(token_endpoint);
    std::erase_if(found, [](const ReceivedRequest& request) {
      return !request.body.starts_with("grant_type=authorization_code&");
    });
    return found;
  }

  bool revocation_file_exists() const {
    return std::filesystem::exists(folder_.host() / "data" / std::string(revocations_file_name));
  }

  // The previous session is still the current one, in memory and in oauth.dat, and the settings
  // were not written.
  void expect_previous_session_kept() {
    EXPECT_EQ(state()->account.saved->refresh_token, previous_refresh_);
    EXPECT_EQ(saved_on_disk().refresh_token, previous_refresh_);
    EXPECT_FALSE(std::filesystem::exists(folder_.host() / "data" / "settings.json"));
  }

  static std::unique_ptr<FakeBrowserDesktop> browser_desktop_;

  FakeService service_ = FakeService::start({.port = 0,
                                             .authority = browser_desktop_->authority(),
                                             .servers = {alpha_server()},
                                             .approval = std::nullopt,
                                             .access_lifetime = 300})
                             .value();
  ManualClock clock_;
  std::string previous_refresh_;
  LoginContext context_;
  std::shared_ptr<Desktop> desktop_;
};

std::unique_ptr<FakeBrowserDesktop> LoginTest::browser_desktop_;

TEST_F(LoginTest, sign_in_without_a_mount_commits_the_new_session_and_revokes_the_previous_one) {
  std::ofstream(folder_.host() / "data" / "session.dat") << "legacy";
  state()->reconnect.message = "Earlier failure.";

  ASSERT_EQ(sign_in(true), Outcome{});

  const Saved saved = saved_on_disk();
  EXPECT_NE(saved.refresh_token, previous_refresh_);
  EXPECT_EQ(saved.selected, "alpha");
  EXPECT_EQ(saved.grants, (std::vector<Grant>{{"zelto", "alpha", file_manager_actions(true)}}));
  {
    auto locked = state();
    EXPECT_EQ(locked->account.saved, saved);
    EXPECT_EQ(locked->account.session_dir, data_dir());
    EXPECT_EQ(locked->account.servers.at("alpha").key, "alpha-mount-key");
    EXPECT_FALSE(locked->mount);
    EXPECT_EQ(locked->reconnect.message, std::nullopt);
    EXPECT_EQ(locked->reconnect.server, std::nullopt);
    EXPECT_EQ(locked->reconnect.last_verified, clock_.now());
    EXPECT_EQ(locked->reconnect.next_attempt, clock_.now() + 60s);
  }
  const auto written = load_settings(data_dir()).value();
  EXPECT_EQ(written.last_server, "alpha");
  EXPECT_TRUE(written.read_only);
  EXPECT_FALSE(std::filesystem::exists(folder_.host() / "data" / "session.dat"));

  EXPECT_EQ(service_.revoked_tokens(), std::vector<std::string>{previous_refresh_});
  EXPECT_FALSE(revocation_file_exists());
  EXPECT_TRUE(started_pids().empty());

  // The code exchange carries the verifier and the loopback address, and nothing else.
  const auto exchanges = code_exchanges();
  ASSERT_EQ(exchanges.size(), 1U);
  const auto fields = http::form_decode(exchanges[0].body);
  std::vector<std::string> names;
  for (const auto& field : fields) names.push_back(field.name);
  EXPECT_EQ(names, (std::vector<std::string>{"grant_type", "client_id", "code", "redirect_uri", "code_verifier"}));
  EXPECT_FALSE(exchanges[0].header("Authorization"));
}

TEST_F(LoginTest, sign_in_while_mounted_stops_the_old_mount_and_mounts_the_approved_server) {
  {
    auto locked = state();
    ASSERT_EQ(runtime_.block_on(connect_server(context_.connection, *desktop_, *locked, "alpha")), Outcome{});
  }
  const int old_pid = state()->mount->child.process_id();

  ASSERT_EQ(sign_in(), Outcome{});

  EXPECT_EQ(ending_of(old_pid)->reason, "stop");
  const int new_pid = state()->mount->child.process_id();
  EXPECT_NE(new_pid, old_pid);
  EXPECT_TRUE(drive_entry('M'));
  EXPECT_EQ(state()->reconnect.server, "alpha");
  EXPECT_NE(saved_on_disk().refresh_token, previous_refresh_);
  EXPECT_EQ(service_.revoked_tokens(), std::vector<std::string>{previous_refresh_});
}

TEST_F(LoginTest, cancel_while_the_browser_is_open_ends_the_sign_in_and_closes_the_listener) {
  // The browser stops at a page that waits for the person.
  service_.script(authorize_endpoint, {Answer{.status = 200, .headers = {}, .body = "<h1>Sign in</h1>"}});
  auto running = start_login();
  ASSERT_TRUE(wait_for_request_to(authorize_endpoint));

  cancel_browser_sign_in(desktop_->sign_in);
  EXPECT_EQ(finished(running), std::unexpected(std::string(cancelled_text)));

  // A late redirect to the old port finds nobody listening.
  const auto query = http::parse_url("https://x" + requests_to(authorize_endpoint)[0].target)->query.value();
  std::string redirect_uri;
  for (const auto& field : http::form_decode(query)) {
    if (field.name == "redirect_uri") redirect_uri = field.value;
  }
  auto client = http::Client::create({.time_limit = 10s}).value();
  auto late = client.send({.method = http::Method::get, .url = redirect_uri + "?code=c"});
  EXPECT_EQ(late.error(), http::Failure::connect_failed);

  expect_previous_session_kept();
  EXPECT_TRUE(code_exchanges().empty());
  EXPECT_TRUE(begin_browser_sign_in(desktop_->sign_in)) << "the slot was released";
}

TEST_F(LoginTest, cancel_during_the_code_exchange_is_seen_at_the_commit_and_the_new_token_is_revoked) {
  std::optional<runtime::MutexProtected<DesktopState>::Guard> held = desktop_->state.try_lock();
  auto running = start_login();
  ASSERT_TRUE(wait_for_request_to(alpha_credentials_endpoint));
  cancel_browser_sign_in(desktop_->sign_in);
  held.reset();

  EXPECT_EQ(finished(running), std::unexpected(std::string(cancelled_text)));
  expect_previous_session_kept();
  const auto revoked = service_.revoked_tokens();
  ASSERT_EQ(revoked.size(), 1U);
  EXPECT_NE(revoked[0], previous_refresh_);
  EXPECT_FALSE(revocation_file_exists());
}

// Sign-ins that fail before the commit: the previous session stays and only a refresh token the
// failed sign-in received is revoked.
struct FailedSignInCase {
  std::string_view name;
  void (*arrange)(FakeService& service, Desktop& desktop);
  std::string_view sentence;
  bool received_a_token;
};

class FailedSignIn : public LoginTest, public ::testing::WithParamInterface<FailedSignInCase> {};

TEST_P(FailedSignIn, keeps_the_previous_session) {
  GetParam().arrange(service_, *desktop_);

  EXPECT_EQ(sign_in(), std::unexpected(std::string(GetParam().sentence)));

  expect_previous_session_kept();
  const auto revoked = service_.revoked_tokens();
  EXPECT_EQ(revoked.size(), GetParam().received_a_token ? 1U : 0U);
  EXPECT_EQ(std::ranges::count(revoked, previous_refresh_), 0);
  EXPECT_FALSE(revocation_file_exists());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedSignIn,
    ::testing::Values(
        FailedSignInCase{"app_stopping", [](FakeService&, Desktop& desktop) { desktop.stopping = true; },
                         "Please wait for the current operation to finish.", false},
        FailedSignInCase{"approval_denied",
                         [](FakeService& service, Desktop&) {
                           service.set_approval(Approval{.server_id = "alpha", .deny = true});
                         },
                         "Sign-in was cancelled or access was not approved.", false},
        FailedSignInCase{"token_answer_400",
                         [](FakeService& service, Desktop&) {
                           service.script(token_endpoint, {json_answer(400, Json{{"error", "invalid_grant"}})});
                         },
                         "Ferrowind did not complete sign-in. Please start a new sign-in.", false},
        FailedSignInCase{"token_answer_never_comes",
                         [](FakeService& service, Desktop&) {
                           service.script(token_endpoint, {Answer{.status = 200, .ending = Ending::dropped}});
                         },
                         "Sign-in exchange could not be confirmed. Please start a new sign-in.", false},
        // The refused answer's refresh token is live at the service until it is revoked.
        FailedSignInCase{"token_answer_refused",
                         [](FakeService& service, Desktop&) {
                           Json body = a_token_body();
                           body["scope"] = std::string(FakeService::granted_scope) + " services.credentials.master";
                           body["refresh_token"] = service.open_session("alpha", file_manager_actions(false)).refresh_token;
                           service.script(token_endpoint, {json_answer(200, body)});
                         },
                         sign_in_again_text, true},
        FailedSignInCase{"listing_does_not_confirm_the_server",
                         [](FakeService& service, Desktop&) {
                           service.script(services_endpoint, {json_answer(200, Json{{"services", Json::array()}})});
                         },
                         sign_in_again_text, true}),
    [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace velmora::desktop::test
