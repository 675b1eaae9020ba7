#include <algorithm>
#include <fstream>
#include <functional>

#include "account_fixture.hpp"
#include "velmora/desktop/account/service_requests.hpp"
#include "velmora/desktop/account/tokens.hpp"
#include "velmora/http/form.hpp"
#include "velmora/testing/https_server.hpp"
#include "velmora/testing/proxy_environment.hpp"
#include "velmora/testing/silent_listener.hpp"
#include "velmora/testing/refusing_h2_server.hpp"

namespace velmora::desktop::test {
namespace {

using namespace std::chrono_literals;

class TokensTest : public AccountTest {
 protected:
  // How many refresh requests carried the token.
  std::size_t times_sent(const std::string& refresh_token) const {
    return std::ranges::count_if(requests_to(token_endpoint), [&](const ReceivedRequest& request) {
      return http::form_decode(request.body).at(2).value == refresh_token;
    });
  }
};

TEST_F(TokensTest, RefreshSendsTheSavedTokenInOrderedFormWithTheUserAgentAndRotates) {
  AccountClient client = signed_in_client();
  std::string first_token = client.saved->refresh_token;

  ASSERT_TRUE(refresh_access_token(client));
  ASSERT_TRUE(refresh_access_token(client));

  auto sent = requests_to(token_endpoint);
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body, http::form_encode(std::vector<http::FormField>{
                              {"grant_type", "refresh_token"}, {"client_id", "ferrowind-mount"}, {"refresh_token", first_token}}));
  EXPECT_EQ(sent[0].header("User-Agent"), "Ferrowind-Mount/0.3.4 (windows; x86_64)");
  EXPECT_FALSE(sent[0].header("Authorization"));
  // The second refresh sent the rotated token, never the first one again.
  EXPECT_NE(http::form_decode(sent[1].body).at(2).value, first_token);
  EXPECT_FALSE(saved_on_disk().refresh_in_flight);
  EXPECT_EQ(saved_on_disk().refresh_token, client.saved->refresh_token);
}

struct AcceptanceCase {
  std::string name;
  std::function<void(Json&)> change;
  bool saved_read_only;
  bool accepted;
};

TEST_F(TokensTest, TokenAnswerIsAcceptedOnlyWhenEveryCheckHolds) {
  auto set = [](std::string member, Json value) {
    return [member, value](Json& body) { body[member] = value; };
  };
  auto erase = [](std::string member) { return [member](Json& body) { body.erase(member); }; };
  const std::string scope_without_offline = "profile services.read services.credentials.scoped services.single";
  const AcceptanceCase cases[] = {
      {"token type Bearer", set("token_type", "Bearer"), false, true},
      {"token type bearer", set("token_type", "bearer"), false, true},
      {"token type BEARER", set("token_type", "BEARER"), false, true},
      {"token type with a trailing space", set("token_type", "bearer "), false, false},
      {"token type mac", set("token_type", "mac"), false, false},
      {"expires_in 0", set("expires_in", 0), false, false},
      {"expires_in 1", set("expires_in", 1), false, true},
      {"expires_in 300", set("expires_in", 300), false, true},
      {"expires_in 301", set("expires_in", 301), false, false},
      // Answers that are not token records at all still carry a refresh token the service gave out.
      {"expires_in as a string", set("expires_in", "300"), false, false},
      {"no scope", erase("scope"), false, false},
      {"access token as a number", set("access_token", 7), false, false},
      {"empty access token", set("access_token", ""), false, false},
      {"empty refresh token", set("refresh_token", ""), false, false},
      {"scope words in another order, runs of blanks, extra words",
       set("scope", "offline_access\t\tservices.single  extra profile\nservices.credentials.scoped services.read more"),
       false, true},
      {"scope separated by ideographic and no-break spaces",
       set("scope", "profile\u3000services.read\u00A0services.credentials.scoped services.single offline_access"), false,
       true},
      {"scope without offline_access", set("scope", scope_without_offline), false, false},
      {"scope with a word that only contains offline_access", set("scope", scope_without_offline + " offline_access2"),
       false, false},
      {"scope with the forbidden word",
       set("scope", std::string(FakeService::granted_scope) + " services.credentials.master"), false, false},
      {"no grant", set("authorization_details", Json::array()), false, false},
      {"two grants", set("authorization_details", Json::array({grant_body("alpha", true), grant_body("alpha", true)})),
       false, false},
      {"grant for another server", set("authorization_details", Json::array({grant_body("beta", true)})), false, false},
      {"grant for an unsafe id", set("authorization_details", Json::array({grant_body("NUL", true)})), false, false},
      {"read grant for a session that may write", set("authorization_details", Json::array({grant_body("alpha", false)})),
       false, false},
      {"read grant for a read-only session", set("authorization_details", Json::array({grant_body("alpha", false)})),
       true, true},
  };
  for (const AcceptanceCase& item : cases) {
    SCOPED_TRACE(item.name);
    AccountClient client = signed_in_client(item.saved_read_only);
    std::string old_refresh_token = client.saved->refresh_token;
    Json body = a_token_body();
    item.change(body);
    service.script(token_endpoint, {json_answer(200, body)});
    std::filesystem::remove(folder.file(revocations_file_name));

    auto refreshed = refresh_access_token(client);

    Saved on_disk = saved_on_disk();
    if (item.accepted) {
      EXPECT_TRUE(refreshed);
      EXPECT_EQ(client.access_token, body["access_token"].get<std::string>());
      EXPECT_EQ(on_disk.refresh_token, "new-refresh");
      EXPECT_FALSE(on_disk.refresh_in_flight);
      EXPECT_EQ(on_disk.grants.at(0).actions, body["authorization_details"][0]["actions"].get<std::vector<std::string>>());
      EXPECT_TRUE(queued_tokens().empty());
    } else {
      ASSERT_FALSE(refreshed);
      EXPECT_EQ(refreshed.error(), sign_in_again_text);
      EXPECT_TRUE(client.access_token.empty());
      EXPECT_EQ(on_disk.refresh_token, old_refresh_token);
      EXPECT_TRUE(on_disk.refresh_in_flight);
      // The refused answer's refresh token is live at the service until it is revoked.
      const std::string refused = body["refresh_token"];
      EXPECT_EQ(queued_tokens(), refused.empty() ? std::vector<std::string>{} : std::vector<std::string>{refused});
    }
  }
}

struct RefusedAnswerCase {
  std::string name;
  std::string body;
  std::vector<std::string> set_aside;
};

// A 2xx token answer that is no Token record ends the session, but a refresh token it carries is
// live at the service all the same until it is revoked.
TEST_F(TokensTest, RefreshTokensOfAnAnswerThatIsNoTokenAreQueuedForRevocation) {
  const std::string valid = a_token_body().dump();  // its refresh token is "new-refresh"
  const RefusedAnswerCase cases[] = {
      {"the array form with a grant that is no Grant",
       R"(["new-access", "Bearer", 300, "new-refresh", "profile", [{"type": "zelto"}]])", {"new-refresh"}},
      {"the refresh token twice", R"({"access_token": "a", "refresh_token": "first", "refresh_token": "second"})",
       {"first", "second"}},
      {"a valid answer followed by another value", valid + " {}", {"new-refresh"}},
      {"invalid UTF-8 in another member", valid.substr(0, valid.size() - 1) + ", \"note\": \"\xff\"}", {"new-refresh"}},
  };
  for (const RefusedAnswerCase& item : cases) {
    SCOPED_TRACE(item.name);
    AccountClient client = signed_in_client();
    std::filesystem::remove(folder.file(revocations_file_name));
    service.script(token_endpoint, {Answer{.status = 200, .headers = {}, .body = item.body}});

    auto refreshed = refresh_access_token(client);

    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error(), sign_in_again_text);
    EXPECT_TRUE(saved_on_disk().refresh_in_flight);
    EXPECT_EQ(queued_tokens(), item.set_aside);
  }
}

// An answer may name refresh_token thousands of times; setting them all aside takes no longer
// than the refresh request itself may, rather than one write of the whole list per token.
TEST_F(TokensTest, ThousandsOfRefreshTokensInARefusedAnswerAreSetAsideAtOnce) {
  constexpr std::size_t token_count = 3000;
  std::vector<std::string> tokens;
  Json body = a_token_body();
  std::string text = body.dump();
  text.pop_back();  // the closing brace: the members follow
  for (std::size_t index = 0; index < token_count; ++index) {
    tokens.push_back("refresh-" + std::to_string(index));
    text += R"(,"refresh_token":")" + tokens.back() + '"';
  }
  text += '}';
  AccountClient client = signed_in_client();
  std::filesystem::remove(folder.file(revocations_file_name));
  service.script(token_endpoint, {Answer{.status = 200, .headers = {}, .body = text}});

  const auto started = std::chrono::steady_clock::now();
  auto refreshed = refresh_access_token(client);
  const auto took = std::chrono::steady_clock::now() - started;

  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error(), sign_in_again_text);
  tokens.insert(tokens.begin(), "new-refresh");  // the body's own member comes first
  EXPECT_EQ(queued_tokens(), tokens);
  EXPECT_LT(took, service_time_limit);
}

TEST_F(TokensTest, SignInTokenIsKeptInMemoryUntilTheClientGetsItsFolder) {
  AccountClient client = new_client();
  auto token = parse_token(a_token_body().dump()).value();
  token.authorization_details = {Grant{"zelto", "alpha", file_manager_actions(true)}};

  ASSERT_TRUE(accept_token_response(client, token, true));
  EXPECT_FALSE(std::filesystem::exists(folder.file("oauth.dat")));
  EXPECT_EQ(client.saved->issuer, client.base);
  EXPECT_EQ(client.saved->selected, "alpha");

  ASSERT_TRUE(set_session_dir(client, folder.windows()));
  EXPECT_EQ(saved_on_disk(), *client.saved);
}

TEST_F(TokensTest, AccessTokenCountsAsExpiredFifteenSecondsEarly) {
  AccountClient client = signed_in_client();
  ASSERT_TRUE(list_servers(client));
  ASSERT_EQ(requests_to(token_endpoint).size(), 1U);

  clock.advance(284s);
  ASSERT_TRUE(list_servers(client));
  EXPECT_EQ(requests_to(token_endpoint).size(), 1U);

  clock.advance(1s);
  ASSERT_TRUE(list_servers(client));
  EXPECT_EQ(requests_to(token_endpoint).size(), 2U);
}

TEST_F(TokensTest, ShortLivedAccessTokenIsRefreshedBeforeItsFirstUse) {
  AccountClient client = signed_in_client();
  Json body = a_token_body();
  body["expires_in"] = 10;
  body["refresh_token"] = service.open_session("alpha", file_manager_actions(false)).refresh_token;
  service.script(token_endpoint, {json_answer(200, body)});
  ASSERT_TRUE(refresh_access_token(client));

  ASSERT_TRUE(list_servers(client));
  EXPECT_EQ(requests_to(token_endpoint).size(), 2U);
}

struct OutcomeCase {
  std::string name;
  Answer answer;
  bool session_kept;
};

TEST_F(TokensTest, RefreshKeepsTheSessionOnlyWhenTheServiceProvablyDidNotUseTheToken) {
  const std::string temporarily_unavailable = "Ferrowind is temporarily unavailable. Retrying in the background.";
  const Json transient = {{"error", "temporarily_unavailable"}};
  const OutcomeCase cases[] = {
      {"429 with an HTML body", Answer{.status = 429, .headers = {}, .body = "<html>slow down</html>"}, true},
      {"400 temporarily_unavailable", json_answer(400, transient), true},
      {"503 temporarily_unavailable", json_answer(503, transient), true},
      {"400 invalid_grant", json_answer(400, Json{{"error", "invalid_grant"}}), false},
      {"400 with the transient value in another member", json_answer(400, Json{{"error_code", "temporarily_unavailable"}}),
       false},
      {"500 with an HTML body", Answer{.status = 500, .headers = {}, .body = "<html>oops</html>"}, false},
      {"302 to another address",
       Answer{.status = 302, .headers = {{"Location", service.base_url() + "/oauth/token"}}, .body = {}}, false},
      {"200 with an invalid body", Answer{.status = 200, .headers = {}, .body = "{\"access_token\": 1}"}, false},
      {"connection dropped after the request",
       Answer{.status = 200, .headers = {}, .body = {}, .declared_length = std::nullopt, .ending = Ending::dropped}, false},
      {"no answer within the time limit",
       Answer{.status = 200, .headers = {}, .body = {}, .declared_length = std::nullopt, .ending = Ending::complete,
              .delay = 3s},
       false},
      {"400 temporarily_unavailable followed by a NUL and more bytes",
       Answer{.status = 400, .headers = {}, .body = transient.dump() + std::string(1, '\0') + "<html>"}, false},
      {"an HTML page instead of an HTTP answer", raw_answer("<html>502 Bad Gateway</html>"), false},
      {"a line of text instead of an HTTP answer", raw_answer("Service busy\r\n"), false},
      {"an unknown HTTP version", raw_answer("HTTP/1.7 200 OK\r\nContent-Length: 0\r\n\r\n"), false},
  };
  for (const OutcomeCase& item : cases) {
    SCOPED_TRACE(item.name);
    // A short limit only where the answer is late on purpose: on a loaded machine a short limit
    // would turn the other rows into time-outs.
    const auto time_limit = item.answer.delay > 0ms ? 400ms : service_time_limit;
    AccountClient client = signed_in_client(false, time_limit);
    client.authenticated = true;
    service.script(token_endpoint, {item.answer});
    const std::size_t sent_before = requests_to(token_endpoint).size();

    auto refreshed = refresh_access_token(client);

    ASSERT_FALSE(refreshed);
    Saved on_disk = saved_on_disk();
    if (item.session_kept) {
      EXPECT_EQ(refreshed.error(), temporarily_unavailable);
      EXPECT_FALSE(client.saved->refresh_in_flight);
      EXPECT_FALSE(on_disk.refresh_in_flight);
      // The saved refresh token is still the one the service honours.
      clock.advance(61s);
      EXPECT_TRUE(refresh_access_token(client));
    } else {
      EXPECT_EQ(refreshed.error(), sign_in_again_text);
      EXPECT_TRUE(client.saved->refresh_in_flight);
      EXPECT_TRUE(on_disk.refresh_in_flight);
      EXPECT_FALSE(client.authenticated);
      // The token may have been used: it is never sent again.
      clock.advance(61s);
      auto again = refresh_access_token(client);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), sign_in_again_text);
      EXPECT_EQ(requests_to(token_endpoint).size(), sent_before + 1);
    }
  }
}

enum class Route { nothing_listens, refusing_proxy, silent_proxy };

struct UnreachableCase {
  std::string name;
  Route route;
};

// Only a refresh that provably never reached the service keeps the session, and then the token
// it did not send is still the one the service honours.
TEST_F(TokensTest, RefreshThatCannotReachTheServiceKeepsTheSession) {
  const UnreachableCase cases[] = {
      {"nothing listens on the service's port", Route::nothing_listens},
      {"a proxy answers the tunnel request with 502", Route::refusing_proxy},
      {"a proxy never answers the tunnel request", Route::silent_proxy},
  };
  for (const UnreachableCase& item : cases) {
    SCOPED_TRACE(item.name);
    AccountClient client = signed_in_client();
    const std::string reachable_base = client.base;
    const http::Client reachable_client = client.http_client;
    std::optional<velmora::testing::HttpsServer> proxy;
    std::optional<velmora::testing::SilentListener> silent;
    std::optional<velmora::testing::ProxyEnvironment> proxied;
    if (item.route == Route::refusing_proxy) {
      proxy.emplace(velmora::testing::HttpsServer::start({.tls = false}).value());
      proxy->script(service.service_host(), Answer{.status = 502, .headers = {}, .body = {}});
      proxied.emplace(proxy->base_url());
    } else if (item.route == Route::silent_proxy) {
      silent.emplace(velmora::testing::SilentListener::start().value());
      proxied.emplace(silent->base_url());
      // A short limit for the one refresh that waits on the silent proxy.
      client.http_client = new_client(400ms).http_client;
    } else {
      FakeService gone = start_service();
      client.base = service_base("localhost:" + std::to_string(gone.port()));
    }

    auto refreshed = refresh_access_token(client);

    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error(), "Cannot reach Ferrowind. Retrying in the background.");
    EXPECT_FALSE(client.saved->refresh_in_flight);
    EXPECT_FALSE(saved_on_disk().refresh_in_flight);
    if (proxy) {
      EXPECT_EQ(proxy->requests().at(0).method, "CONNECT");
    }
    proxied.reset();
    client.base = reachable_base;
    client.http_client = reachable_client;
    EXPECT_TRUE(refresh_access_token(client));
  }
}

// A service that offers HTTP/2 and refuses the stream after reading it invites the client to send
// the refresh again; the token leaves once all the same, and the answer to it is adopted.
TEST_F(TokensTest, RefreshSendsTheTokenOnceToAServiceThatRefusesHttp2Streams) {
  auto h2 = velmora::testing::RefusingH2Server::start({.status = 200, .body = a_token_body().dump()});
  ASSERT_TRUE(h2) << h2.error();
  AccountOptions h2_options = options();
  h2_options.service_host = "127.0.0.1:" + std::to_string(h2->port());
  h2_options.extra_ca_file = h2->ca_file().string();
  AccountClient client = signed_in_alpha_client(service, new_account_client(h2_options).value(), folder.windows());
  const std::string refresh_token = client.saved->refresh_token;

  auto refreshed = refresh_access_token(client);

  const auto arrived = h2->requests();
  ASSERT_EQ(arrived.size(), 1U);
  EXPECT_EQ(http::form_decode(arrived[0].body).at(2).value, refresh_token);
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ(saved_on_disk().refresh_token, "new-refresh");
  EXPECT_FALSE(saved_on_disk().refresh_in_flight);
}

// The status is the one the transport read from the first line of the head. Read from a later
// line, a success would count as "temporarily unavailable" and the rotated token would be sent
// again; read wrongly from the first, the session would end and the issued token be lost.
TEST_F(TokensTest, RefreshAdoptsASuccessWhoseHeadHoldsOddLines) {
  const std::pair<std::string, std::string> heads[] = {
      {"a line like a status line inside the head", "HTTP/1.1 200 OK\r\nHTTP/1.1 429 x: y\r\n"},
      {"two spaces after the version", "HTTP/1.1  200 OK\r\n"},
  };
  for (const auto& [name, head] : heads) {
    SCOPED_TRACE(name);
    AccountClient client = signed_in_client();
    const std::string saved_token = client.saved->refresh_token;
    Json body = a_token_body();
    const std::string issued_token = service.open_session("alpha", file_manager_actions(false)).refresh_token;
    body["refresh_token"] = issued_token;
    service.script(token_endpoint, {answer_with_head(head, body.dump())});

    auto first = refresh_access_token(client);
    EXPECT_EQ(saved_on_disk().refresh_token, first ? issued_token : saved_token);
    clock.advance(61s);  // past any gate a 429 would have closed
    auto second = refresh_access_token(client);

    EXPECT_TRUE(first) << first.error();
    EXPECT_TRUE(second) << second.error();
    EXPECT_EQ(times_sent(saved_token), 1U);
    EXPECT_EQ(times_sent(issued_token), 1U);
  }
}

// Asked to accept a form over a mebibyte before it is sent, a service that meets no expectation
// refuses with 417; the transport would then send the request again and hand on the 417.
TEST_F(TokensTest, RefreshWhoseFormPassesAMebibyteLeavesOnceAndItsAnswerIsAdopted) {
  auto refusing = velmora::testing::HttpsServer::start({.refuses_expectations = true});
  ASSERT_TRUE(refusing) << refusing.error();
  refusing->script(std::string(FakeService::base_path) + std::string(token_endpoint), json_answer(200, a_token_body()));
  AccountOptions refusing_options = options();
  refusing_options.service_host = "127.0.0.1:" + std::to_string(refusing->port());
  refusing_options.extra_ca_file = refusing->ca_file().string();
  AccountClient client = signed_in_alpha_client(service, new_account_client(refusing_options).value(), folder.windows());
  // Token answers are capped at a mebibyte, so an issued refresh token can hold some 350,000
  // characters that each take three bytes in the form.
  client.saved->refresh_token = std::string(350'000, '/');
  ASSERT_TRUE(persist_session(client));

  auto refreshed = refresh_access_token(client);

  const auto arrived = refusing->requests();
  ASSERT_EQ(arrived.size(), 1U);
  EXPECT_EQ(http::form_decode(arrived[0].body).at(2).value, std::string(350'000, '/'));
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ(saved_on_disk().refresh_token, "new-refresh");
  EXPECT_FALSE(saved_on_disk().refresh_in_flight);
}

TEST_F(TokensTest, RefreshOfASessionMarkedInFlightSendsNothingAndEndsIt) {
  AccountClient client = signed_in_client();
  client.saved->refresh_in_flight = true;
  ASSERT_TRUE(persist_session(client));
  AccountClient loaded = load_oauth_session(folder.windows(), options()).value();

  auto refreshed = refresh_access_token(loaded);

  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error(), sign_in_again_text);
  EXPECT_TRUE(requests_to(token_endpoint).empty());
  EXPECT_TRUE(saved_on_disk().refresh_in_flight);
}

TEST_F(TokensTest, RefreshWhosePreSendWriteFailsSendsNothingAndTheNextOneEndsTheSession) {
  AccountClient client = signed_in_client();
  std::filesystem::path blocker = folder.file("not-a-folder");
  std::ofstream(blocker) << "x";
  client.session_dir = win::windows_path(blocker / "session").value();

  auto first = refresh_access_token(client);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "Cannot create the session directory.");
  EXPECT_TRUE(requests_to(token_endpoint).empty());

  auto second = refresh_access_token(client);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), sign_in_again_text);
  EXPECT_TRUE(requests_to(token_endpoint).empty());
}

TEST_F(TokensTest, RefreshWithoutASavedSignInAsksToSignIn) {
  AccountClient client = new_client();
  auto refreshed = refresh_access_token(client);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error(), "Please sign in to Ferrowind Mount.");
}

TEST_F(TokensTest, AdoptedTokenWhoseWriteFailsIsHeldInMemoryMarkedInFlight) {
  AccountClient client = signed_in_client();
  client.authenticated = true;
  std::filesystem::path blocker = folder.file("not-a-folder");
  std::ofstream(blocker) << "x";
  client.session_dir = win::windows_path(blocker).value();

  auto accepted = accept_token_response(client, parse_token(a_token_body().dump()).value(), false);

  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error(), "Cannot create the session directory.");
  EXPECT_EQ(client.saved->refresh_token, "new-refresh");
  EXPECT_TRUE(client.saved->refresh_in_flight);
  EXPECT_TRUE(client.access_token.empty());
  EXPECT_FALSE(client.authenticated);
}

struct RetryAfterCase {
  std::optional<std::string> value;
  std::chrono::seconds gate;
};

TEST_F(TokensTest, TooManyRequestsClosesTheGateForTheSecondsAsked) {
  const RetryAfterCase cases[] = {
      {std::nullopt, 60s},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 60s},
      {"0", 1s},
      {"5", 5s},
      {"+5", 5s},
      {"-5", 60s},
      {"5.0", 60s},
      {"+", 60s},
      {"", 60s},
      {"5\x7f", 60s},
      {"5\x80", 60s},
      {"18446744073709551616", 60s},
      {"18446744073709551615", 86400s},
      {"999999", 999999s},
  };
  for (const RetryAfterCase& item : cases) {
    SCOPED_TRACE(item.value.value_or("absent"));
    AccountClient client = signed_in_client();
    Answer answer{.status = 429, .headers = {}, .body = {}};
    if (item.value) answer.headers.push_back({"Retry-After", *item.value});
    service.script(token_endpoint, {answer});

    (void)refresh_access_token(client);

    EXPECT_EQ(client.retry_gate - clock.now(), item.gate);
  }
}

TEST_F(TokensTest, RetryAfterOnAnotherStatusLeavesTheGateOpen) {
  AccountClient client = signed_in_client();
  Answer answer = json_answer(503, Json{{"error", "temporarily_unavailable"}});
  answer.headers.push_back({"Retry-After", "120"});
  service.script(token_endpoint, {answer});

  (void)refresh_access_token(client);

  EXPECT_EQ(client.retry_gate, clock.now());
}

TEST_F(TokensTest, ClosedGateRefusesWithoutSendingOrTouchingTheFlag) {
  AccountClient client = signed_in_client();
  service.script(token_endpoint, {Answer{.status = 429, .headers = {{"Retry-After", "30"}}, .body = {}}});
  (void)refresh_access_token(client);
  clock.advance(29s);

  auto refreshed = refresh_access_token(client);

  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error(), "Ferrowind asked us to wait. Retrying in the background.");
  EXPECT_EQ(requests_to(token_endpoint).size(), 1U);
  EXPECT_FALSE(saved_on_disk().refresh_in_flight);
  clock.advance(1s);
  EXPECT_TRUE(refresh_access_token(client));
}

}  // namespace
}  // namespace velmora::desktop::test
