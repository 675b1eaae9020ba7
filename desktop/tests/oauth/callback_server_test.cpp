#include "velmora/desktop/oauth/callback_server.hpp"

#include <gtest/gtest.h>

#include "oauth_fixture.hpp"
#include "velmora/desktop/oauth/callback_page.hpp"
#include "velmora/desktop/oauth/sign_in_slot.hpp"

namespace velmora::desktop {
namespace {

using test::a_pending_sign_in;
using test::approved_target;
using test::callback_target;
using test::ClientStep;
using test::get_request;
using test::test_service_base;
using test::test_state;
using Kind = CallbackOutcome::Kind;
using namespace std::chrono_literals;

constexpr auto short_connection_limit = 300ms;
constexpr std::string_view not_pending_body = "This request is not a pending Ferrowind Mount sign-in.";

std::string answer_head(std::string_view status, std::size_t body_length) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
         "Content-Security-Policy: " +
         callback_csp() + "\r\nConnection: close\r\nContent-Length: " + std::to_string(body_length) + "\r\n\r\n";
}

const std::string refusal = answer_head("400 Bad Request", not_pending_body.size()) + std::string(not_pending_body);

std::string head_of(const std::string& answer) { return answer.substr(0, answer.find("\r\n\r\n") + 4); }
std::string body_of(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

class CallbackServerTest : public ::testing::Test {
 public:
  // Serves the clients' requests until one matches.
  test::CallbackSession serve(std::vector<ClientStep> steps) {
    return loopback_.runtime.block_on(
        test::serve_clients(pending_, std::move(steps), test::page_connection_limit, test::ServerEnd::on_a_match));
  }

  // Serves the clients' requests, none of which matches.
  test::CallbackSession serve_unmatched(std::vector<ClientStep> steps,
                                        runtime::Clock::duration connection_limit = test::page_connection_limit) {
    return loopback_.runtime.block_on(
        test::serve_clients(pending_, std::move(steps), connection_limit, test::ServerEnd::never));
  }

  test::LoopbackRuntime loopback_;
  PendingSignIn pending_ = a_pending_sign_in(loopback_.runtime);
};

TEST(CallbackListener, listens_on_loopback_and_names_its_port_in_the_redirect_address) {
  runtime::Runtime runtime;
  auto callback = bind_callback_listener(runtime.executor());
  ASSERT_TRUE(callback);
  auto endpoint = callback->listener.local_endpoint().value();
  EXPECT_EQ(endpoint.address, "127.0.0.1");
  EXPECT_EQ(callback->redirect_uri, "http://127.0.0.1:" + std::to_string(endpoint.port) + "/callback");
}

TEST(ParseCallback, matches_only_this_sign_ins_answer) {
  runtime::Runtime runtime;
  const auto pending = a_pending_sign_in(runtime);
  const std::string state(test_state);
  const std::string issuer(test_service_base);
  struct Case {
    std::string name;
    std::string target;
    CallbackOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"code", approved_target("abc"), {Kind::code, "abc"}},
      {"encoded issuer and extra fields",
       "/callback?state=the-state&iss=https%3A%2F%2Fservice.test%2Foauth2&code=a+b&session_state=x",
       {Kind::code, "a b"}},
      // A browser sends these as they stand; its address bar's parser takes them, and so do we.
      {"characters a browser leaves unescaped",
       "/callback?code=a|b{c}^`[0]\\&state=the-state&iss=https%3A%2F%2Fservice.test%2Foauth2",
       {Kind::code, "a|b{c}^`[0]\\"}},
      {"a stray percent sign in a field not looked at",
       callback_target({{"error", "access_denied"}, {"state", state}, {"iss", issuer}}) +
           "&error_description=100%+sure",
       {Kind::error, "Sign-in was cancelled or access was not approved."}},
      {"control characters after the last field", approved_target("abc") + "\x01\x1f", {Kind::code, "abc"}},
      {"denied",
       callback_target({{"error", "access_denied"}, {"state", state}, {"iss", issuer}}),
       {Kind::error, "Sign-in was cancelled or access was not approved."}},
      {"other error",
       callback_target({{"error", "server_error"}, {"error_description", "x"}, {"state", state}, {"iss", issuer}}),
       {Kind::error, "Ferrowind could not authorize this connection. Please try again."}},
      {"code and error",
       callback_target({{"code", "abc"}, {"error", "access_denied"}, {"state", state}, {"iss", issuer}}),
       {}},
      {"neither code nor error", callback_target({{"state", state}, {"iss", issuer}}), {}},
      {"empty code", callback_target({{"code", ""}, {"state", state}, {"iss", issuer}}), {}},
      {"wrong state", callback_target({{"code", "abc"}, {"state", "other"}, {"iss", issuer}}), {}},
      {"repeated state", callback_target({{"code", "abc"}, {"state", state}, {"state", state}, {"iss", issuer}}), {}},
      {"repeated other name", approved_target() + "&x=1&x=1", {}},
      {"missing iss", callback_target({{"code", "abc"}, {"state", state}}), {}},
      {"other iss", callback_target({{"code", "abc"}, {"state", state}, {"iss", "https://other.test/oauth2"}}), {}},
      {"fragment", approved_target() + "#x", {}},
      {"question mark alone", "/callback?", {}},
      {"favicon", "/favicon.ico", {}},
      {"other path", "/callbacks?" + approved_target().substr(10), {}},
      {"no question mark", "/callback", {}},
  };
  for (const auto& item : cases) EXPECT_EQ(parse_callback(pending, item.target), item.outcome) << item.name;
}

TEST_F(CallbackServerTest, the_answer_with_a_code_gets_the_success_page_and_ends_the_wait) {
  auto session = serve({{get_request(approved_target("abc"))}});
  ASSERT_TRUE(session.outcome && *session.outcome);
  EXPECT_EQ(**session.outcome, (CallbackOutcome{Kind::code, "abc"}));
  ASSERT_TRUE(session.answers.at(0));
  const auto& answer = *session.answers[0];
  const auto page = render_callback_page(true);
  EXPECT_EQ(head_of(answer), answer_head("200 OK", page.size()));
  EXPECT_EQ(body_of(answer), page);
}

TEST_F(CallbackServerTest, a_refusal_gets_the_failure_page_and_ends_the_wait_with_its_sentence) {
  auto session = serve({{get_request(callback_target(
      {{"error", "access_denied"}, {"state", std::string(test_state)}, {"iss", std::string(test_service_base)}}))}});
  ASSERT_TRUE(session.outcome && *session.outcome);
  EXPECT_EQ(**session.outcome, (CallbackOutcome{Kind::error, "Sign-in was cancelled or access was not approved."}));
  ASSERT_TRUE(session.answers.at(0));
  EXPECT_EQ(body_of(*session.answers[0]), render_callback_page(false));
}

// Each of these gets the 400 answer, and the server goes on to serve the answer that follows.
TEST_F(CallbackServerTest, requests_that_are_not_the_answer_are_refused_and_the_server_keeps_waiting) {
  const std::string state(test_state);
  const std::string issuer(test_service_base);
  const std::vector<std::string> refused = {
      get_request("/favicon.ico"),
      "POST " + approved_target() + " HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde",
      "get " + approved_target() + " HTTP/1.1\r\n\r\n",
      get_request(callback_target({{"code", "abc"}, {"state", "other"}, {"iss", issuer}})),
      get_request(callback_target({{"code", "abc"}, {"state", state}})),
      get_request(callback_target({{"code", "abc"}, {"state", state}, {"iss", "https://other.test/oauth2"}})),
      get_request(callback_target({{"code", "abc"}, {"state", state}, {"state", state}, {"iss", issuer}})),
      get_request(callback_target({{"code", ""}, {"state", state}, {"iss", issuer}})),
      get_request(approved_target() + "#fragment"),
      get_request("/callback?"),
      "\r\n\r\n",
  };
  std::vector<ClientStep> steps;
  for (const auto& request : refused) steps.push_back({request});

  auto session = serve_unmatched(steps);
  EXPECT_FALSE(session.outcome) << "the server still waited";
  ASSERT_EQ(session.answers.size(), steps.size());
  for (std::size_t index = 0; index < refused.size(); ++index) {
    EXPECT_EQ(session.answers[index], refusal) << refused[index];
  }
}

// Each of these is dropped without an answer, and the server goes on to serve the request that
// follows.
TEST_F(CallbackServerTest, connections_that_end_early_send_nothing_or_are_not_text_are_dropped) {
  const std::vector<ClientStep> dropped = {
      {"", ClientStep::Kind::silent},
      {"GET " + approved_target(), ClientStep::Kind::send_then_end},
      {"GET " + approved_target() + " HTTP/1.1\r\nX-Bytes: \xff\xfe\r\n\r\n"},
      {"GET\r\n\r\n"},
      {"GET \xe2\x80\x83\r\n\r\n"},  // an em space is white space too: no target
  };
  std::vector<ClientStep> steps = dropped;
  steps.push_back({get_request("/favicon.ico")});

  auto session = serve_unmatched(steps, short_connection_limit);
  EXPECT_FALSE(session.outcome) << "the server still waited";
  ASSERT_EQ(session.answers.size(), steps.size());
  for (std::size_t index = 0; index < dropped.size(); ++index) {
    EXPECT_EQ(session.answers[index], std::nullopt) << index;
  }
  EXPECT_EQ(session.answers.back(), refusal);
}

TEST_F(CallbackServerTest, a_header_block_past_the_limit_is_still_matched_on_its_first_line) {
  const std::string long_header = "X-Padding: " + std::string(10'000, 'a') + "\r\n";
  auto session = serve({{"GET " + approved_target("long") + " HTTP/1.1\r\n" + long_header + "\r\n"}});
  ASSERT_TRUE(session.outcome && *session.outcome);
  EXPECT_EQ((*session.outcome)->text, "long");
  ASSERT_TRUE(session.answers.at(0)) << "the whole page reaches the client although it sent more than was read";
  EXPECT_EQ(body_of(*session.answers[0]), render_callback_page(true));
}

TEST_F(CallbackServerTest, the_bare_line_feeds_and_tabs_of_a_request_line_still_split_it) {
  auto session = serve({{"GET\t" + approved_target("tabbed") + "\tHTTP/1.1\n\r\n\r\n"}});
  ASSERT_TRUE(session.outcome && *session.outcome);
  EXPECT_EQ((*session.outcome)->text, "tabbed");
}

// --- The whole wait -------------------------------------------------------------------------

class SelectSignInTest : public CallbackServerTest {
 public:
  SignInSlot slot_;
  std::optional<SignInGuard> guard_{begin_browser_sign_in(slot_).value()};
};

TEST_F(SelectSignInTest, a_cancel_sent_before_the_wait_ends_it_at_once) {
  cancel_browser_sign_in(slot_);
  auto result = loopback_.runtime.block_on(select_sign_in(guard_->cancel_receiver(), pending_));
  EXPECT_EQ(result.error(), "Sign-in cancelled.");
}

runtime::Task<std::expected<std::string, std::string>> cancel_while_a_request_is_being_read(SignInSlot& slot,
                                                                                            SignInGuard& guard,
                                                                                            PendingSignIn& pending) {
  // A matching request whose header block never ends: the server is reading it when the cancel comes.
  auto client = co_await runtime::TcpStream::connect(test::endpoint_of(pending));
  EXPECT_TRUE(client);
  (void)co_await client->write_all("GET " + approved_target() + " HTTP/1.1\r\n");
  runtime::spawn(co_await runtime::current_executor(), [](SignInSlot& cancelled) -> runtime::Task<void> {
    cancel_browser_sign_in(cancelled);
    co_return;
  }(slot));
  co_return co_await select_sign_in(guard.cancel_receiver(), pending,
                                    {.wait = test::generous_limit, .connection = test::page_connection_limit});
}

TEST_F(SelectSignInTest, a_cancel_during_the_wait_ends_it_even_while_a_request_is_being_read) {
  auto result = loopback_.runtime.block_on(cancel_while_a_request_is_being_read(slot_, *guard_, pending_));
  EXPECT_EQ(result.error(), "Sign-in cancelled.");
}

TEST_F(SelectSignInTest, the_wait_ends_at_its_limit) {
  auto result = loopback_.runtime.block_on(
      select_sign_in(guard_->cancel_receiver(), pending_, {.wait = 200ms, .connection = 2s}));
  EXPECT_EQ(result.error(), "Sign-in timed out. Please try again.");
}

TEST_F(SelectSignInTest, the_code_of_the_matching_request_is_the_result) {
  auto browser = std::make_shared<test::ClientScript>();
  browser->steps = {ClientStep{get_request(approved_target("abc"))}};
  browser->endpoint = test::endpoint_of(pending_);
  auto code = loopback_.runtime.block_on(
      [](SelectSignInTest& test,
         std::shared_ptr<test::ClientScript> client) -> runtime::Task<std::expected<std::string, std::string>> {
        runtime::spawn(co_await runtime::current_executor(), test::run_client_script(client));
        co_return co_await select_sign_in(test.guard_->cancel_receiver(), test.pending_,
                                          {.wait = test::generous_limit, .connection = test::page_connection_limit});
      }(*this, browser));
  EXPECT_EQ(code, "abc");
}

TEST_F(SelectSignInTest, dropping_the_pending_sign_in_closes_the_listener) {
  const auto endpoint = test::endpoint_of(pending_);
  { [[maybe_unused]] auto dropped = std::move(pending_); }
  auto late = loopback_.runtime.block_on(runtime::TcpStream::connect(endpoint));
  EXPECT_FALSE(late) << "a late redirect finds no listener";
}

}  // namespace
}  // namespace velmora::desktop
