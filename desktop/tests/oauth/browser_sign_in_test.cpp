// The browser step of a sign-in against the stand-in service, with the fake browser as the
// desktop's default browser: the real shell open, the real loopback listener and socket.
#include "velmora/desktop/oauth/browser_sign_in.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "fake_browser_desktop.hpp"
#include "test_support.hpp"
#include "velmora/http/client.hpp"
#include "velmora/runtime/runtime.hpp"
#include "velmora/testing/fake_browser.hpp"
#include "velmora/testing/fake_service.hpp"

namespace velmora::desktop {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::Approval;
using testing::FakeServer;
using testing::FakeService;
using win::testing::LineFifo;

// Upper bounds only: a sign-in that works returns as soon as the callback has been handled.
constexpr CallbackLimits test_limits{.wait = 60s, .connection = 10s};

class BrowserSignInTest : public ::testing::Test {
 public:
  // Runs before any fixture object is built, which matters because report_ and service_ are
  // initialised from desktop_.
  static void SetUpTestSuite() {
    auto desktop = test::FakeBrowserDesktop::create(VELMORA_FAKE_BROWSER, true);
    ASSERT_TRUE(desktop) << desktop.error();
    desktop_ = std::move(*desktop);
  }

  // Runs after the last fixture object is gone, so nothing still uses the desktop when it is
  // destroyed.
  static void TearDownTestSuite() { desktop_.reset(); }

  // Dereferences desktop_, so it may be called only between the suite's set-up and tear-down.
  static std::filesystem::path report_path() { return desktop_->report_path(); }

  // The browser step as the login command runs it.
  std::expected<AuthorizedSignIn, std::string> sign_in(bool read_only) {
    // The guard has to live until the run has finished, as the run works through it.
    auto guard = begin_browser_sign_in(slot_).value();
    return runtime_.block_on(run_browser_sign_in(guard, service_.base_url(), read_only, test_limits));
  }

  // What the service answers when the code is exchanged as the login command will exchange it.
  std::pair<int, Json> exchange(const AuthorizedSignIn& authorized) {
    // The service's certificate comes from the desktop's own test authority, which the system
    // roots do not include, so its file is added here.
    auto client = http::Client::create({.time_limit = 10s,
                                        .user_agent = "test",
                                        .roots = http::CertificateRoots::system,
                                        .extra_ca_file = desktop_->authority().ca_file()})
                      .value();
    // In OAuth the redirect address must match the one in the authorization request, and the
    // verifier must match the challenge sent there. Both are therefore taken from the pending
    // sign-in.
    auto response = client.send({.method = http::Method::post,
                                 .url = service_.base_url() + "/oauth/token",
                                 .form = {{"grant_type", "authorization_code"},
                                          {"client_id", "ferrowind-mount"},
                                          {"code", authorized.code},
                                          {"redirect_uri", authorized.pending.redirect_uri},
                                          {"code_verifier", authorized.pending.code_verifier}}});
    EXPECT_TRUE(response);
    // 0 is not an HTTP status, so the caller's comparison with 200 fails as well.
    if (!response) return {0, Json()};
    int status = response->status();
    // With exceptions switched off, a body that is not JSON gives a discarded value instead of
    // throwing.
    return {status, Json::parse(response->read_all(std::nullopt).value_or(""), nullptr, false)};
  }

  static std::unique_ptr<test::FakeBrowserDesktop> desktop_;

  // Created with the fixture, so the pipe is in place before a sign-in starts the browser that
  // writes to it.
  LineFifo report_{report_path()};
  // Port 0 lets the system choose a free port, so the tests take the address from base_url().
  FakeService service_ =
      FakeService::start({.port = 0,
                          .authority = desktop_->authority(),
                          .servers = {FakeServer{"alpha", "Alpha", "alpha.servers.localhost", "key", "secret"}},
                          .approval = std::nullopt,
                          .access_lifetime = 300})
          .value();
  runtime::Runtime runtime_;
  SignInSlot slot_;
};

std::unique_ptr<test::FakeBrowserDesktop> BrowserSignInTest::desktop_;

// What the fake browser saw: each address with its status, and the last page's heading.
Json browser_report(LineFifo& report) {
  auto line = report.read_line(20s);
  EXPECT_TRUE(line) << "the fake browser wrote no report";
  return line ? Json::parse(*line, nullptr, false) : Json();
}

// Has the same shape as an entry of the browser's report, so whole lists can be compared, order
// and number included.
Json visit(const std::string& address, int status) { return Json{{"address", address}, {"status", status}}; }

TEST_F(BrowserSignInTest, the_browser_brings_back_a_code_that_the_service_exchanges_with_the_verifier) {
  auto authorized = sign_in(false);
  ASSERT_TRUE(authorized) << authorized.error();

  auto [status, token] = exchange(*authorized);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(token["authorization_details"][0]["actions"].size(), 7U) << "the read-write request was approved";

  auto report = browser_report(report_);
  // The 302 sends the browser on to the loopback address, where the desktop itself answers with
  // the closing page.
  EXPECT_EQ(report["visits"], Json::array({visit(service_.base_url() + "/oauth/authorize", 302),
                                           visit(authorized->pending.redirect_uri, 200)}));
  EXPECT_EQ(report["heading"], "Back to your files.");
}

TEST_F(BrowserSignInTest, a_person_approving_on_the_services_page_completes_the_sign_in) {
  // Must be set before the sign-in starts. With ask set, the service answers with a page instead
  // of redirecting at once, which adds the approve step to the visits below.
  service_.set_approval(Approval{.server_id = "alpha", .allow_writes = false, .deny = false, .ask = true});
  auto authorized = sign_in(true);
  ASSERT_TRUE(authorized) << authorized.error();
  EXPECT_EQ(exchange(*authorized).first, 200);

  auto report = browser_report(report_);
  EXPECT_EQ(report["visits"], Json::array({visit(service_.base_url() + "/oauth/authorize", 200),
                                           visit(service_.base_url() + "/oauth/authorize/approve", 302),
                                           visit(authorized->pending.redirect_uri, 200)}));
}

TEST_F(BrowserSignInTest, a_denial_ends_the_sign_in_and_the_browser_shows_the_failure_page) {
  // Writes are allowed, so the refusal of this read-write request can only come from deny.
  service_.set_approval(Approval{.server_id = "alpha", .allow_writes = true, .deny = true, .ask = false});
  auto authorized = sign_in(false);
  EXPECT_EQ(authorized.error(), "Sign-in was cancelled or access was not approved.");

  auto report = browser_report(report_);
  // A denial also returns through the loopback callback. That is the second visit, and its status
  // is 200 because the failure page is served as an ordinary page.
  EXPECT_EQ(report["visits"].size(), 2U);
  EXPECT_EQ(report["visits"][1]["status"], 200);
  EXPECT_EQ(report["heading"], "Sign-in cancelled.");
}

}  // namespace
}  // namespace velmora::desktop
