#include <fstream>

#include "account_fixture.hpp"
#include "velmora/desktop/account/service_requests.hpp"
#include "velmora/desktop/account/tokens.hpp"
#include "velmora/http/form.hpp"

namespace velmora::desktop::test {
namespace {

using namespace std::chrono_literals;

const std::string temporarily_unavailable = "Ferrowind is temporarily unavailable. Retrying in the background.";
const std::string authorize_first = "Authorize this server's required file access in your browser first.";
const std::string credentials_mismatch =
    "Ferrowind returned credentials that do not match the approved server and permissions.";
const std::string unconfirmed =
    "Signed out locally, but remote removal is not confirmed. Retry removal here or use Ferrowind Account → Linked Apps.";

Json services_body(std::vector<Json> servers) { return Json{{"services", servers}}; }

Json server_body(std::string id, std::string host) {
  return Json{{"id", std::move(id)}, {"name", "Listed"}, {"host", std::move(host)}};
}

Json credentials_body() {
  return Json{{"id", "alpha"},
              {"host", "alpha.servers.localhost"},
              {"key", "scripted-key"},
              {"secret", "scripted-secret"},
              {"authorization_details", Json::array({grant_body("alpha", true)})}};
}

class ServiceRequestsTest : public AccountTest {
 protected:
  // A signed-in client whose server list has succeeded.
  AccountClient listed_client(bool read_only = false) {
    AccountClient client = signed_in_client(read_only);
    EXPECT_TRUE(list_servers(client));
    return client;
  }
};

TEST_F(ServiceRequestsTest, ListRefreshesFirstThenSendsTheBearerTokenAndKeepsTheApprovedServer) {
  AccountClient client = signed_in_client();

  ASSERT_TRUE(list_servers(client));

  auto sent = service.requests();
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[0].path(), "/oauth2/oauth/token");
  EXPECT_EQ(sent[1].path(), "/oauth2/v1/services");
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer " + client.access_token);
  EXPECT_EQ(sent[1].header("User-Agent"), "Ferrowind-Mount/0.3.4 (windows; x86_64)");
  EXPECT_TRUE(client.authenticated);
  ASSERT_EQ(client.servers.size(), 1U);
  EXPECT_EQ(client.servers.at("alpha"),
            (Server{.id = "alpha", .name = "Alpha", .host = "alpha.servers.localhost", .key = {}, .secret = {}}));
}

TEST_F(ServiceRequestsTest, UnauthorizedOnceRefreshesAndRetriesTwiceEndsTheSession) {
  AccountClient client = listed_client();
  service.expire_access_tokens();
  ASSERT_TRUE(list_servers(client));
  EXPECT_EQ(requests_to(token_endpoint).size(), 2U);
  EXPECT_EQ(requests_to(services_endpoint).size(), 3U);

  Answer unauthorized{.status = 401, .headers = {}, .body = {}};
  service.script(services_endpoint, {unauthorized, unauthorized});
  auto listed = list_servers(client);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), sign_in_again_text);
  EXPECT_FALSE(client.authenticated);
  EXPECT_TRUE(client.servers.empty());
  EXPECT_TRUE(saved_on_disk().refresh_in_flight);
}

TEST_F(ServiceRequestsTest, UnauthorizedFollowedByAFailedRefreshReturnsTheRefreshText) {
  AccountClient client = listed_client();
  service.script(services_endpoint, {Answer{.status = 401, .headers = {}, .body = {}}});
  service.script(token_endpoint, {Answer{.status = 429, .headers = {}, .body = {}}});

  auto listed = list_servers(client);

  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), temporarily_unavailable);
  EXPECT_EQ(requests_to(services_endpoint).size(), 2U);
  EXPECT_TRUE(client.authenticated);
}

TEST_F(ServiceRequestsTest, OtherStatusesAndUnusableBodiesFailTheListButKeepTheSession) {
  struct Case {
    std::string name;
    Answer answer;
    std::string text;
  };
  const Case cases[] = {
      {"403", Answer{.status = 403, .headers = {}, .body = {}},
       "This connection does not have permission for that server operation. Authorize it again in your browser."},
      {"500", Answer{.status = 500, .headers = {}, .body = "<html/>"}, temporarily_unavailable},
      {"404", Answer{.status = 404, .headers = {}, .body = {}}, temporarily_unavailable},
      {"302", Answer{.status = 302, .headers = {{"Location", "/oauth2/v1/elsewhere"}}, .body = {}}, temporarily_unavailable},
      {"dropped", Answer{.status = 200, .headers = {}, .body = {}, .declared_length = std::nullopt, .ending = Ending::dropped},
       "Cannot reach Ferrowind. Retrying in the background."},
      {"not HTTP at all", raw_answer("<html>502 Bad Gateway</html>"), "Cannot reach Ferrowind. Retrying in the background."},
      {"declared too long", Answer{.status = 200, .headers = {}, .body = {}, .declared_length = 1'048'577},
       "Ferrowind returned an oversized response."},
      {"cut short", Answer{.status = 200, .headers = {}, .body = "{\"serv", .declared_length = 100},
       "Could not read the Ferrowind response."},
      {"not a Services record", Answer{.status = 200, .headers = {}, .body = "{\"services\": {}}"},
       "Ferrowind returned an invalid response."},
  };
  AccountClient client = listed_client();
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    service.script(services_endpoint, {item.answer});
    auto listed = list_servers(client);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), item.text);
    EXPECT_TRUE(client.authenticated);
    EXPECT_EQ(client.servers.size(), 1U);
    EXPECT_FALSE(client.saved->refresh_in_flight);
  }
  // The redirect was not followed.
  EXPECT_TRUE(requests_to("/v1/elsewhere").empty());
}

// A success whose head holds a line like a 401 status line is a success: reading that line as the
// status would refresh, and on the retry end the session.
TEST_F(ServiceRequestsTest, ListAnswerHasTheStatusOfTheFirstLineOfItsHead) {
  AccountClient client = listed_client();
  const std::size_t refreshes = requests_to(token_endpoint).size();
  const Answer answer = answer_with_head("HTTP/1.1 200 OK\r\nHTTP/1.1 401 x: y\r\n",
                                         services_body({server_body("alpha", "alpha.servers.localhost")}).dump());
  service.script(services_endpoint, {answer, answer});

  auto listed = list_servers(client);

  EXPECT_TRUE(listed) << listed.error();
  EXPECT_TRUE(client.authenticated);
  EXPECT_EQ(requests_to(token_endpoint).size(), refreshes);
}

TEST_F(ServiceRequestsTest, TooManyRequestsClosesTheGateForTheNextCall) {
  AccountClient client = listed_client();
  service.script(services_endpoint, {Answer{.status = 429, .headers = {{"Retry-After", "10"}}, .body = {}}});

  auto first = list_servers(client);
  auto second = list_servers(client);

  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), temporarily_unavailable);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Ferrowind asked us to wait. Retrying in the background.");
  EXPECT_EQ(requests_to(services_endpoint).size(), 2U);
}

TEST_F(ServiceRequestsTest, ListNamingAnyOtherThanTheOneApprovedServerEndsTheSession) {
  const std::vector<Json> lists[] = {
      {},
      {server_body("alpha", "alpha.servers.localhost"), server_body("beta", "beta.servers.localhost")},
      {server_body("beta", "beta.servers.localhost")},
  };
  for (const auto& servers : lists) {
    SCOPED_TRACE(services_body(servers).dump());
    AccountClient client = listed_client();
    service.script(services_endpoint, {json_answer(200, services_body(servers))});
    auto listed = list_servers(client);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), sign_in_again_text);
    EXPECT_FALSE(client.authenticated);
    EXPECT_TRUE(saved_on_disk().refresh_in_flight);
  }
}

TEST_F(ServiceRequestsTest, ListWithAHostOutsideTheSuffixChangesNothing) {
  AccountClient client = listed_client();
  service.script(services_endpoint, {json_answer(200, services_body({server_body("alpha", "alpha.elsewhere.example")}))});

  auto listed = list_servers(client);

  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "The account returned an invalid server hostname.");
  EXPECT_TRUE(client.authenticated);
  EXPECT_EQ(client.servers.at("alpha").host, "alpha.servers.localhost");
}

TEST_F(ServiceRequestsTest, ListWithoutASavedSignInAsksToSignInAgain) {
  AccountClient client = new_client();
  client.access_token = "scripted-access";
  client.access_expires = clock.now() + 60s;
  service.script(services_endpoint, {json_answer(200, services_body({server_body("alpha", "alpha.servers.localhost")}))});

  auto listed = list_servers(client);

  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "Please sign in again.");
}

TEST_F(ServiceRequestsTest, CredentialsAreFetchedStoredAndKeptAcrossListsWhileTheHostStays) {
  AccountClient client = listed_client();

  auto server = fetch_credentials(client, "alpha", false);

  ASSERT_TRUE(server);
  EXPECT_EQ(server->key, "alpha-mount-key");
  EXPECT_EQ(server->secret, "alpha-mount-secret");
  EXPECT_EQ(client.servers.at("alpha"), *server);
  EXPECT_EQ(requests_to(alpha_credentials_endpoint).at(0).header("Authorization"), "Bearer " + client.access_token);
  EXPECT_EQ(server_json(client.servers.at("alpha")).dump(),
            R"({"id":"alpha","name":"Alpha","host":"alpha.servers.localhost"})");

  ASSERT_TRUE(list_servers(client));
  EXPECT_EQ(client.servers.at("alpha").key, "alpha-mount-key");

  service.set_servers({FakeServer{"alpha", "Alpha", "moved.servers.localhost", "k", "s"}});
  ASSERT_TRUE(list_servers(client));
  EXPECT_EQ(client.servers.at("alpha").host, "moved.servers.localhost");
  EXPECT_TRUE(client.servers.at("alpha").key.empty());
  EXPECT_TRUE(client.servers.at("alpha").secret.empty());
}

TEST_F(ServiceRequestsTest, CredentialsOutsideTheApprovalAreRefusedWithoutARequest) {
  struct Case {
    std::string id;
    bool saved_read_only;
    bool read_only;
    std::string text;
  };
  const Case cases[] = {
      {"alpha.x", false, false, authorize_first},
      {"beta", false, false, authorize_first},
      {"alpha", true, false, authorize_first},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.id);
    AccountClient client = listed_client(item.saved_read_only);
    auto server = fetch_credentials(client, item.id, item.read_only);
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error(), item.text);
  }
  AccountClient not_listed = signed_in_client();
  auto server = fetch_credentials(not_listed, "alpha", false);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error(), "This server is no longer available.");
  EXPECT_TRUE(requests_to(alpha_credentials_endpoint).empty());
}

TEST_F(ServiceRequestsTest, CredentialsThatDoNotMatchLeaveTheEntryUnchanged) {
  auto set = [](std::string member, Json value) {
    Json body = credentials_body();
    body[member] = value;
    return body;
  };
  Json lacking_action = credentials_body();
  lacking_action["authorization_details"][0]["actions"].erase(6);
  const Json answers[] = {
      set("secret", ""),
      set("key", ""),
      set("host", "other.servers.localhost"),
      set("id", "beta"),
      lacking_action,
      set("authorization_details", Json::array()),
  };
  AccountClient client = listed_client();
  ASSERT_TRUE(fetch_credentials(client, "alpha", false));
  for (const Json& body : answers) {
    SCOPED_TRACE(body.dump());
    service.script(alpha_credentials_endpoint, {json_answer(200, body)});
    auto server = fetch_credentials(client, "alpha", false);
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error(), credentials_mismatch);
    EXPECT_EQ(client.servers.at("alpha").key, "alpha-mount-key");
  }
  // A read-only mount needs only the read actions.
  service.script(alpha_credentials_endpoint, {json_answer(200, lacking_action)});
  EXPECT_TRUE(fetch_credentials(client, "alpha", true));
}

TEST_F(ServiceRequestsTest, RevocationSendsEachTokenAndKeepsOnlyTheUnconfirmed) {
  ASSERT_TRUE(
      save_protected_json(folder.windows(), revocations_file_name, OrderedJson({"one", "two", "three", "four"})));
  service.script(revoke_endpoint, {Answer{.status = 200, .headers = {}, .body = {}},
                                   Answer{.status = 400, .headers = {}, .body = "{\"error\":\"invalid_request\"}"},
                                   Answer{.status = 204, .headers = {}, .body = {}},
                                   // A refusal, whatever a later line of its head looks like.
                                   answer_with_head("HTTP/1.1 400 Bad Request\r\nHTTP/1.1 200 x: y\r\n", "{}")});
  AccountClient client = new_client();

  auto revoked = revoke_pending_tokens(client, folder.windows());

  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error(), unconfirmed);
  EXPECT_EQ(queued_tokens(), (std::vector<std::string>{"two", "four"}));
  auto sent = requests_to(revoke_endpoint);
  ASSERT_EQ(sent.size(), 4U);
  EXPECT_EQ(sent[1].method, "POST");
  EXPECT_EQ(sent[1].body, http::form_encode(std::vector<http::FormField>{{"client_id", "ferrowind-mount"}, {"token", "two"}}));
  EXPECT_FALSE(sent[1].header("Authorization"));

  ASSERT_TRUE(revoke_pending_tokens(client, folder.windows()));
  EXPECT_FALSE(std::filesystem::exists(folder.file("oauth-revocations.dat")));
  EXPECT_FALSE(std::filesystem::exists(folder.file("oauth-revocations.dat.next")));
}

TEST_F(ServiceRequestsTest, RevocationWithoutTheFileSucceedsWithoutARequest) {
  AccountClient client = new_client();
  EXPECT_TRUE(revoke_pending_tokens(client, folder.windows()));
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(ServiceRequestsTest, QueuedTokenIsRevokedAtTheService) {
  AccountClient client = signed_in_client();
  ASSERT_TRUE(queue_revocation(client, folder.windows()));
  ASSERT_TRUE(queue_revocation(client, folder.windows()));
  EXPECT_EQ(queued_tokens(), std::vector<std::string>{client.saved->refresh_token});

  ASSERT_TRUE(revoke_pending_tokens(client, folder.windows()));
  EXPECT_EQ(service.revoked_tokens(), std::vector<std::string>{client.saved->refresh_token});
}

TEST_F(ServiceRequestsTest, QueueingWithoutASavedSignInWritesNothing) {
  AccountClient client = new_client();
  EXPECT_TRUE(queue_revocation(client, folder.windows()));
  EXPECT_FALSE(std::filesystem::exists(folder.file("oauth-revocations.dat")));
}

TEST_F(ServiceRequestsTest, UnreadableRevocationFileStopsQueueingAndRevoking) {
  std::ofstream(folder.file("oauth-revocations.dat")) << "not protected";
  AccountClient client = signed_in_client();
  const std::string unlock = "Windows could not unlock or protect the saved session. Please sign in again.";

  auto queued = queue_revocation(client, folder.windows());
  auto revoked = revoke_pending_tokens(client, folder.windows());

  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error(), unlock);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error(), unlock);
  EXPECT_TRUE(requests_to(revoke_endpoint).empty());
}

}  // namespace
}  // namespace velmora::desktop::test
