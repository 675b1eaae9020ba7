#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmora/desktop/account/grants.hpp"
#include "velmora/desktop/account/records.hpp"
#include "velmora/desktop/account/server_rules.hpp"

namespace velmora::desktop {
namespace {

constexpr std::string_view suffix = ".servers.example";

TEST(IsSafeId, AcceptsOnlyShortPlainNamesThatAreNoDevice) {
  struct Case {
    std::string id;
    bool safe;
  };
  const Case cases[] = {
      {"a", true},
      {std::string(128, 'a'), true},
      {"", false},
      {std::string(129, 'a'), false},
      {"con", false},
      {"Lpt9", false},
      {"COM1", false},
      {"aux", false},
      {"COM0", true},
      {"LPT0", true},
      {"CONSOLE", true},
      {"NUL_", true},
      {"server-1_B", true},
      {"a.b", false},
      {"a b", false},
      {"caf\xC3\xA9", false},
      {"..", false},
      {"a/b", false},
  };
  for (const Case& item : cases) EXPECT_EQ(is_safe_id(item.id), item.safe) << item.id;
}

TEST(ServerAddress, AcceptsOneLabelBeforeTheSuffixAndKeepsItsCase) {
  Server server{.id = "alpha", .name = "Alpha", .host = "Alpha-1.servers.example", .key = {}, .secret = {}};
  EXPECT_EQ(server_address(server, suffix), "https://Alpha-1.servers.example:50000");
  server.host = std::string(63, 'b') + std::string(suffix);
  EXPECT_EQ(server_address(server, suffix), "https://" + server.host + ":50000");
}

TEST(ServerAddress, RefusesHostsOutsideTheSuffixAndMalformedLabels) {
  const std::string hostname = "The account returned an invalid server hostname.";
  const std::string address = "The account returned an invalid server address.";
  struct Case {
    std::string id;
    std::string host;
    std::string text;
  };
  const Case cases[] = {
      {"alpha", std::string(64, 'b') + std::string(suffix), address},
      {"alpha", std::string(suffix), address},
      {"alpha", "-abc.servers.example", address},
      {"alpha", "abc-.servers.example", address},
      {"alpha", "a_b.servers.example", address},
      {"alpha", "a.b.servers.example", address},
      {"CON", "abc.servers.example", address},
      {"alpha", "abc.servers.other", hostname},
      {"alpha", "abc.Servers.Example", hostname},
      {"alpha", "example", hostname},
      {"alpha", "", hostname},
  };
  for (const Case& item : cases) {
    Server server{.id = item.id, .name = "x", .host = item.host, .key = {}, .secret = {}};
    auto result = server_address(server, suffix);
    ASSERT_FALSE(result) << item.host;
    EXPECT_EQ(result.error(), item.text) << item.host;
  }
}

Grant grant(std::string type, std::string server_id, bool with_writes) {
  return Grant{std::move(type), std::move(server_id), file_manager_actions(!with_writes)};
}

TEST(GrantsAllow, NeedsExactlyOneUsableGrantForTheServerWithTheModesActions) {
  const Grant read_grant = grant("zelto", "alpha", false);
  const Grant write_grant = grant("zelto", "alpha", true);
  Grant with_extra_action = read_grant;
  with_extra_action.actions.insert(with_extra_action.actions.begin(), "filemanager/other");
  Grant missing_one = write_grant;
  missing_one.actions.pop_back();

  struct Case {
    std::string name;
    std::vector<Grant> grants;
    bool read_only;
    bool allowed;
  };
  const Case cases[] = {
      {"read grant, read-only", {read_grant}, true, true},
      {"read grant, read/write", {read_grant}, false, false},
      {"write grant, read/write", {write_grant}, false, true},
      {"write grant, read-only", {write_grant}, true, true},
      {"extra action in another order", {with_extra_action}, true, true},
      {"one write action missing", {missing_one}, false, false},
      {"two correct grants", {read_grant, read_grant}, true, false},
      {"no grant", {}, true, false},
      {"type with a capital letter", {grant("Zelto", "alpha", true)}, true, false},
      {"another server", {grant("zelto", "beta", true)}, true, false},
  };
  for (const Case& item : cases) EXPECT_EQ(grants_allow(item.grants, "alpha", item.read_only), item.allowed) << item.name;
}

TEST(Records, ReadTheObjectFormWithMembersInAnyOrderAndUnknownOnesSkipped) {
  auto services = parse_services(
      R"( {"extra": [1, {"x": null}], "services": [{"host": "h.servers.example", "name": "N", "id": "a", "more": 1}]} )");
  ASSERT_TRUE(services);
  ASSERT_EQ(services->services.size(), 1U);
  EXPECT_EQ(services->services[0], (Server{.id = "a", .name = "N", .host = "h.servers.example", .key = {}, .secret = {}}));
}

TEST(Records, ReadThePositionalFormOfExactlyTheRecordsLength) {
  EXPECT_TRUE(parse_services(R"({"services": [["a", "N", "h"]]})"));
  EXPECT_FALSE(parse_services(R"({"services": [["a", "N"]]})"));
  EXPECT_FALSE(parse_services(R"({"services": [["a", "N", "h", "x"]]})"));

  auto token = parse_token(R"(["at", "bearer", 300, "rt", "profile", [["zelto", "a", ["filemanager/readfile"]]]])");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->expires_in, 300U);
  EXPECT_EQ(token->authorization_details.at(0).actions, std::vector<std::string>{"filemanager/readfile"});
}

TEST(Records, RefuseDuplicatesMissingMembersWrongTypesAndTrailingText) {
  const std::string token_start = R"({"access_token": "at", "token_type": "bearer", "refresh_token": "rt", "scope": "s", )"
                                  R"("authorization_details": [], "expires_in": )";
  EXPECT_TRUE(parse_token(token_start + "18446744073709551615}"));
  const std::string refused_tokens[] = {
      token_start + "-1}",
      token_start + "1.5}",
      token_start + "18446744073709551616}",
      token_start + "\"300\"}",
      token_start + "300, \"scope\": \"t\"}",
      token_start + "300} x",
      R"({"access_token": null, "token_type": "bearer", "expires_in": 1, "refresh_token": "rt", "scope": "s", )"
      R"("authorization_details": []})",
  };
  for (const std::string& body : refused_tokens) EXPECT_FALSE(parse_token(body)) << body;

  EXPECT_FALSE(parse_services(R"({"services": [{"id": "a", "name": "N", "host": "h", "host": "h"}]})"));
  EXPECT_FALSE(parse_credentials(R"({"id": "a", "host": "h", "secret": "s", "authorization_details": []})"));
  EXPECT_TRUE(parse_credentials(R"({"id": "a", "host": "h", "key": "k", "secret": "s", "authorization_details": []})"));
  EXPECT_FALSE(parse_services(R"({"services": {"id": "a"}})"));
  EXPECT_FALSE(parse_services("[]"));
}

struct RefusedTokenCase {
  std::string name;
  std::string body;
  std::vector<std::string> refresh_tokens;
};

// What a refused token answer still carries as its refresh tokens, and what it does not.
TEST(Records, RefreshTokensOfARefusedTokenAnswerAreTheOutermostOnes) {
  const RefusedTokenCase cases[] = {
      {"the array form with a grant that is no Grant", R"(["at", "bearer", 300, "rt", "s", [{"type": "zelto"}]])",
       {"rt"}},
      {"an array of five values", R"(["at", "bearer", 300, "rt", "s"])", {}},
      {"an array of seven values", R"(["at", "bearer", 300, "rt", "s", [], "x"])", {}},
      {"an array of six that is cut short", R"(["at", "bearer", 300, "rt", "s", [)", {}},
      {"the member twice", R"({"refresh_token": "first", "access_token": 1, "refresh_token": "second"})",
       {"first", "second"}},
      {"the member twice with one value", R"({"refresh_token": "rt", "refresh_token": "rt"})", {"rt"}},
      {"another value after the object", R"({"refresh_token": "rt"} {"refresh_token": "later"})", {"rt"}},
      {"bytes that are not UTF-8 in another member", "{\"scope\": \"\xff\xfe\", \"refresh_token\": \"rt\"}", {"rt"}},
      {"bytes that are not UTF-8 in the token", "{\"refresh_token\": \"r\xfft\"}", {}},
      {"a lone surrogate in the token", R"({"refresh_token": "r\ud800t"})", {}},
      {"escapes in the name and the token", R"({"refresh\u005ftoken": "r\u00e9\ud83d\ude00\/t"})",
       {"r\u00e9\U0001F600/t"}},
      {"a byte order mark first", "\xEF\xBB\xBF{\"refresh_token\": \"rt\"}", {"rt"}},
      {"a body that ends after the member", R"({"refresh_token": "rt", "access_to)", {"rt"}},
      {"a member after the structure broke", R"({"scope": , "refresh_token": "rt"})", {}},
      {"the name as a value", R"({"note": "refresh_token", "other": "rt"})", {}},
      {"the member inside a grant", R"({"authorization_details": [{"refresh_token": "inner"}]})", {}},
      {"the member in an object inside an array", R"([{"refresh_token": "rt"}])", {}},
      {"a number for the token", R"({"refresh_token": 5})", {}},
      {"an empty token", R"({"refresh_token": ""})", {}},
      {"no JSON at all", "<html>refresh_token</html>", {}},
  };
  for (const RefusedTokenCase& item : cases) {
    EXPECT_FALSE(parse_token(item.body)) << item.name;
    EXPECT_EQ(refresh_tokens_in(item.body), item.refresh_tokens) << item.name;
  }
}

TEST(Records, ServerIsWrittenWithoutItsMountKeyAndSecret) {
  Server server{.id = "a", .name = "N", .host = "h", .key = "mount-key", .secret = "mount-secret"};
  EXPECT_EQ(server_json(server).dump(), R"({"id":"a","name":"N","host":"h"})");
}

TEST(Records, SavedIsWrittenCompactInDeclaredOrderAndReadBack) {
  Saved saved{.version = 1,
              .issuer = "https://service.example/oauth2",
              .client_id = "ferrowind-mount",
              .refresh_token = "rt",
              .selected = "a",
              .grants = {Grant{"zelto", "a", {"filemanager/readfile"}}},
              .refresh_in_flight = true};
  std::string text = saved_json(saved).dump();
  EXPECT_EQ(text,
            R"({"version":1,"issuer":"https://service.example/oauth2","client_id":"ferrowind-mount",)"
            R"("refresh_token":"rt","selected":"a","grants":[{"type":"zelto","server_id":"a",)"
            R"("actions":["filemanager/readfile"]}],"refresh_in_flight":true})");
  auto read = read_saved(*json::parse_document(text));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, saved);
}

}  // namespace
}  // namespace velmora::desktop
