/*
 * Checks the fake service from the outside, over HTTPS with a real client, and at the end checks
 * the standalone program in the same way. The fixture starts a fresh service for each test and a
 * client that accepts its CA file. Its helpers play the browser and the application: authorize()
 * returns the fields of the redirect, code_exchange() turns the code into a token request, and
 * send() carries both. Tests that do not concern the browser steps begin with open_session()
 * instead.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "velmora/http/client.hpp"
#include "velmora/http/form.hpp"
#include "velmora/http/url.hpp"
#include "velmora/testing/fake_service.hpp"
#include "velmora/testing/stand_in_program.hpp"

namespace velmora::testing {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Three read actions followed by four others, so a grant without writes can be told from a full
// one.
const std::vector<std::string> write_actions = {
    "filemanager/listdirectory", "filemanager/statsfile",  "filemanager/readfile", "filemanager/writefile",
    "filemanager/createdir",     "filemanager/renamefile", "filemanager/destroy"};

struct Reply {
  // Stays 0 when no response came, which matches no status a test expects.
  int status = 0;
  std::optional<std::string> location;
  std::string body;
};

class FakeServiceTest : public ::testing::Test {
 protected:
  // Has to be declared before the client, whose initialiser asks it for the CA file; members are
  // initialised in the order of declaration. Port 0 lets the system choose a free port, and
  // value() throws if the start fails.
  FakeService service =
      FakeService::start({.port = 0,
                          .authority = std::nullopt,
                          .servers = {FakeServer{"alpha", "Alpha", "alpha.servers.localhost", "key-a", "secret-a"},
                                      FakeServer{"beta", "Beta", "beta.servers.localhost", "key-b", "secret-b"}},
                          .approval = Approval{.server_id = "alpha", .allow_writes = false},
                          .access_lifetime = 300})
          .value();
  // The service's certificate comes from its own test authority, so the client needs that file in
  // addition to the system roots.
  http::Client client = http::Client::create({.time_limit = 10s,
                                              .user_agent = "test",
                                              .roots = http::CertificateRoots::system,
                                              .extra_ca_file = service.ca_file()})
                            .value();

  Reply send(http::Method method, std::string path, std::vector<http::FormField> form = {},
             std::vector<http::Header> headers = {}) {
    auto response = client.send({.method = method,
                                 .url = service.base_url() + path,
                                 .headers = std::move(headers),
                                 .form = std::move(form),
                                 .time_limit = std::nullopt});
    EXPECT_TRUE(response);
    // EXPECT_TRUE records the failure but does not stop the test, so an empty reply is returned
    // instead of reading a missing response.
    if (!response) return {};
    Reply reply{response->status(), response->header("Location"), response->read_all(std::nullopt).value_or("")};
    return reply;
  }

  Reply post_token(std::vector<http::FormField> form) {
    return send(http::Method::post, "/oauth/token", std::move(form));
  }

  Reply get_with(const std::string& path, const std::string& access_token) {
    return send(http::Method::get, path, {}, {{"Authorization", "Bearer " + access_token}});
  }

  // The authorization step as the browser follows it; the code and state of the redirect.
  std::vector<http::FormField> authorize(const std::string& challenge) {
    // The redirect is not followed; its Location header holds everything the test needs.
    Reply reply = send(http::Method::get, authorize_target(challenge));
    EXPECT_EQ(reply.status, 302);
    return redirect_fields(reply);
  }

  // The fields keep the order of the query: code or error, then state, then iss. Without a usable
  // Location the failure is recorded and the list is empty, which at() in the callers turns into
  // an exception.
  static std::vector<http::FormField> redirect_fields(const Reply& reply) {
    auto location = http::parse_url(reply.location.value_or(""));
    EXPECT_TRUE(location && location->query);
    return location && location->query ? http::form_decode(*location->query) : std::vector<http::FormField>{};
  }

  // Meets each condition the service sets for an authorization request, so a test varies only the
  // challenge. The redirect address must be the same as in code_exchange(), or the exchange is
  // refused.
  static std::string authorize_target(const std::string& challenge) {
    Json details = Json::array({Json{{"actions", write_actions}, {"type", "zelto"}}});
    std::vector<http::FormField> query = {{"client_id", "ferrowind-mount"},
                                          {"response_type", "code"},
                                          {"redirect_uri", "http://127.0.0.1:4567/callback"},
                                          {"scope", std::string(FakeService::granted_scope)},
                                          {"state", "the-state"},
                                          {"code_challenge", challenge},
                                          {"code_challenge_method", "S256"},
                                          {"authorization_details", details.dump()}};
    return "/oauth/authorize?" + http::form_encode(query);
  }
};

// Computes the S256 challenge separately from the service, so the two have to agree. Initialising
// libsodium again is allowed and returns 1.
std::string challenge_of(const std::string& verifier) {
  EXPECT_GE(sodium_init(), 0);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  // The macro counts the terminating null, 44 for a digest of 32 bytes, and the conversion to a
  // string on return relies on that null.
  char text[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(text, sizeof text, digest, sizeof digest, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return text;
}

std::vector<http::FormField> code_exchange(const std::string& code, const std::string& verifier) {
  return {{"grant_type", "authorization_code"},
          {"client_id", "ferrowind-mount"},
          {"code", code},
          {"redirect_uri", "http://127.0.0.1:4567/callback"},
          {"code_verifier", verifier}};
}

TEST_F(FakeServiceTest, CodeIsExchangedOnceAndOnlyWithItsVerifier) {
  // PKCE asks for a verifier of 43 to 128 characters; this is the shortest.
  const std::string verifier(43, 'v');
  auto redirect = authorize(challenge_of(verifier));
  // Stops the test here if a field is missing, before the list is indexed.
  ASSERT_EQ(redirect.size(), 3U);
  EXPECT_EQ(redirect[1], (http::FormField{"state", "the-state"}));
  EXPECT_EQ(redirect[2], (http::FormField{"iss", service.base_url()}));
  const std::string code = redirect[0].value;

  // The code is right and only the verifier is wrong, so the service finds the code and removes
  // it.
  EXPECT_EQ(post_token(code_exchange(code, std::string(43, 'w'))).status, 400);
  EXPECT_EQ(post_token(code_exchange(code, verifier)).status, 400);  // a failed attempt used the code up

  // The first code is gone, so the successful exchange needs a new authorization.
  auto second = authorize(challenge_of(verifier));
  Reply token = post_token(code_exchange(second.at(0).value, verifier));
  ASSERT_EQ(token.status, 200);
  Json body = Json::parse(token.body);
  EXPECT_EQ(body["token_type"], "Bearer");
  EXPECT_EQ(body["expires_in"], 300);
  // Only the read actions were approved.
  EXPECT_EQ(body["authorization_details"],
            Json::parse(R"([{"type":"zelto","server_id":"alpha","actions":)"
                        R"(["filemanager/listdirectory","filemanager/statsfile","filemanager/readfile"]}])"));
  // Success uses the code up as well: the same correct request fails the second time.
  EXPECT_EQ(post_token(code_exchange(second.at(0).value, verifier)).status, 400);
}

TEST_F(FakeServiceTest, ADenialSendsTheBrowserBackWithAccessDeniedAndTheIssuer) {
  service.set_approval(Approval{.server_id = "alpha", .allow_writes = true, .deny = true, .ask = false});
  // Comparing the whole list also proves that a denial carries no code.
  EXPECT_EQ(authorize(challenge_of(std::string(43, 'v'))),
            (std::vector<http::FormField>{
                {"error", "access_denied"}, {"state", "the-state"}, {"iss", service.base_url()}}));
}

// The page for a person at a real browser: each link decides the one request it names, once.
TEST_F(FakeServiceTest, TheAskingPageDecidesThroughItsApproveAndDenyLinks) {
  service.set_approval(Approval{.server_id = "alpha", .allow_writes = true, .deny = false, .ask = true});
  // Every call makes a new authorization request, so the link returned carries an id not used
  // before.
  auto link_on_page = [&](std::string_view id) {
    Reply page = send(http::Method::get, authorize_target(challenge_of(std::string(43, 'v'))));
    EXPECT_EQ(page.status, 200);
    // The anchor includes the base path, so what follows it up to the closing quote is a path
    // send() can use, as send() puts the base URL in front again. A link to
    // "/oauth2/oauth/authorize/deny?request=..." is returned as
    // "/oauth/authorize/deny?request=...".
    const std::string anchor = "id=\"" + std::string(id) + "\" href=\"/oauth2";
    auto start = page.body.find(anchor);
    EXPECT_NE(start, std::string::npos);
    start += anchor.size();
    return page.body.substr(start, page.body.find('"', start) - start);
  };

  const std::string deny = link_on_page("deny");
  // Following the link gives the same kind of redirect as a decision made without the page.
  auto denied = redirect_fields(send(http::Method::get, deny));
  EXPECT_EQ(denied.at(0), (http::FormField{"error", "access_denied"}));
  EXPECT_EQ(send(http::Method::get, deny).status, 400) << "a decided request is gone";

  // Needs a page of its own, because the denied request no longer exists.
  auto approved = redirect_fields(send(http::Method::get, link_on_page("approve")));
  EXPECT_EQ(approved.at(0).name, "code");
  EXPECT_EQ(approved.at(2), (http::FormField{"iss", service.base_url()}));
}

TEST_F(FakeServiceTest, RefreshRotatesAndAReusedTokenEndsTheSession) {
  IssuedTokens first = service.open_session("alpha", write_actions);
  auto refresh = [&](const std::string& token) {
    return post_token({{"grant_type", "refresh_token"}, {"client_id", "ferrowind-mount"}, {"refresh_token", token}});
  };

  // The first use is valid: it retires this token and hands out a second one.
  Reply rotated = refresh(first.refresh_token);
  ASSERT_EQ(rotated.status, 200);
  std::string second = Json::parse(rotated.body)["refresh_token"];
  EXPECT_NE(second, first.refresh_token);

  Reply reused = refresh(first.refresh_token);
  EXPECT_EQ(reused.status, 400);
  EXPECT_EQ(Json::parse(reused.body)["error"], "invalid_grant");
  // The second token was never presented before; it fails only because the reuse of the first one
  // ended the session they share.
  EXPECT_EQ(refresh(second).status, 400);
}

TEST_F(FakeServiceTest, RestEndpointsCheckTheBearerTokenAndTheSessionsServer) {
  IssuedTokens tokens = service.open_session("alpha", write_actions);

  // A token the service never issued gives 401, while a valid token for the wrong server gives 403
  // further down.
  EXPECT_EQ(get_with("/v1/services", "wrong").status, 401);
  Reply listed = get_with("/v1/services", tokens.access_token);
  ASSERT_EQ(listed.status, 200);
  // The exact comparison shows that beta is not listed and that neither key nor secret appears.
  EXPECT_EQ(Json::parse(listed.body),
            Json::parse(R"({"services":[{"id":"alpha","name":"Alpha","host":"alpha.servers.localhost"}]})"));

  Reply credentials = get_with("/v1/services/alpha/credentials", tokens.access_token);
  ASSERT_EQ(credentials.status, 200);
  EXPECT_EQ(Json::parse(credentials.body)["secret"], "secret-a");
  // Beta is configured and the token is valid, so the refusal comes from the session belonging to
  // alpha.
  EXPECT_EQ(get_with("/v1/services/beta/credentials", tokens.access_token).status, 403);

  // Drops the access tokens without waiting for the 300 seconds to pass.
  service.expire_access_tokens();
  EXPECT_EQ(get_with("/v1/services", tokens.access_token).status, 401);
}

TEST_F(FakeServiceTest, RevokedSessionCanNoLongerRefresh) {
  IssuedTokens tokens = service.open_session("alpha", write_actions);
  Reply revoked =
      send(http::Method::post, "/oauth/revoke", {{"client_id", "ferrowind-mount"}, {"token", tokens.refresh_token}});
  EXPECT_EQ(revoked.status, 200);
  // The service lists the token because it was the session's current refresh token.
  EXPECT_EQ(service.revoked_tokens(), std::vector<std::string>{tokens.refresh_token});
  EXPECT_EQ(post_token({{"grant_type", "refresh_token"}, {"client_id", "ferrowind-mount"},
                        {"refresh_token", tokens.refresh_token}})
                .status,
            400);
}

TEST_F(FakeServiceTest, ScriptedAnswersComeFirstThenTheBehaviourResumes) {
  IssuedTokens tokens = service.open_session("alpha", write_actions);
  // The endpoint is named without the base path, as the service keys its scripts.
  service.script("/v1/services", {Answer{.status = 503, .headers = {}, .body = "busy"}});

  // The token is valid for both requests, so the 503 can only come from the script. It holds one
  // answer, and the second request reaches the normal behaviour.
  EXPECT_EQ(get_with("/v1/services", tokens.access_token).status, 503);
  EXPECT_EQ(get_with("/v1/services", tokens.access_token).status, 200);
  // Scripted requests are recorded as well. The session was opened by a direct call, so it does
  // not add to the count.
  ASSERT_EQ(service.requests().size(), 2U);
  EXPECT_EQ(service.requests()[0].header("Authorization"), "Bearer " + tokens.access_token);
}

// The standalone program answers on the port it reports, with its control endpoints.
TEST(FakeServiceProgram, ServesTheConfiguredServersAndTakesScriptsOverItsControlEndpoint) {
  // mkdtemp() writes the chosen name over the X characters, so this must be a writable array and
  // not a pointer to a literal.
  char folder_pattern[] = "/tmp/velmora-fake-service-XXXXXX";
  ASSERT_NE(mkdtemp(folder_pattern), nullptr);
  std::string folder = folder_pattern;
  std::string config = folder + "/config.json";
  {
    FILE* file = std::fopen(config.c_str(), "w");
    // Names no approval, key or secret; the program has defaults for all of them.
    std::fputs(R"({"servers": [{"id": "alpha", "name": "Alpha", "host": "alpha.servers.localhost"}]})", file);
    std::fclose(file);
  }
  std::string ca_folder = folder + "/ca";
  const auto program = start_program({VELMORA_FAKE_SERVICE_PROGRAM, "--ca-folder", ca_folder, "--config", config});
  ASSERT_TRUE(program) << program.error();
  const std::string& line = program->ready_line;
  // Parsing without exceptions lets the assertion below show the line when it is not JSON.
  Json ready = Json::parse(line, nullptr, false);
  ASSERT_TRUE(ready.is_object()) << line;
  // The CA file has to lie in the folder passed on the command line.
  EXPECT_EQ(ready["ca_file"], ca_folder + "/test-ca.pem");

  auto client = http::Client::create({.time_limit = 10s,
                                      .user_agent = "test",
                                      .roots = http::CertificateRoots::system,
                                      .extra_ca_file = ready["ca_file"].get<std::string>()})
                    .value();
  // The control endpoints lie directly below the host and not below the base path, so base_url
  // cannot be used for them.
  std::string origin = "https://" + ready["service_host"].get<std::string>();
  // Status and one header are enough; the other parts of the answer take the program's defaults.
  // The script travels as JSON in the form field "json", because the client sends forms.
  Json scripted = {{"endpoint", "/v1/services"},
                   {"answers", Json::array({Json{{"status", 429}, {"headers", {{"Retry-After", "7"}}}}})}};
  auto script = client.send({.method = http::Method::post,
                             .url = origin + "/_fake/script",
                             .headers = {},
                             .form = {{"json", scripted.dump()}},
                             .time_limit = std::nullopt});
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status(), 200);
  // Sends no Authorization header on purpose, so the service's own answer is a 401 and cannot be
  // confused with the scripted 429.
  auto list = [&] {
    return client.send({.method = http::Method::get,
                        .url = ready["base_url"].get<std::string>() + "/v1/services",
                        .headers = {},
                        .form = {},
                        .time_limit = std::nullopt});
  };
  auto scripted_answer = list();
  ASSERT_TRUE(scripted_answer);
  EXPECT_EQ(scripted_answer->status(), 429);
  EXPECT_EQ(scripted_answer->header("Retry-After"), "7");
  auto behaviour = list();
  ASSERT_TRUE(behaviour);
  // The single scripted answer is used up, and the normal token check is back.
  EXPECT_EQ(behaviour->status(), 401);

  // The program is stopped before its folder, with the CA files, is deleted.
  EXPECT_TRUE(stop_program(program->pid));
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace velmora::testing
