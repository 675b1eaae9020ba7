// A stand-in for the Ferrowind service on 127.0.0.1 over HTTPS: the browser authorization step
// (decided at once, or on a page that asks; the redirect names the issuer),
// the token endpoint (authorization code with PKCE, refresh with rotation that refuses a reused
// refresh token), revocation, the server list and mount credentials with bearer checks. Tests
// script answers ahead of the behaviour and read the requests received; the standalone program
// fake-ferrowind-service serves the same for the end-to-end tests and the demo.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/testing/https_server.hpp"
#include "velmora/testing/test_authority.hpp"

namespace velmora::testing {

// One server of the account, with the mount key and secret the credentials answer hands out.
struct FakeServer {
  std::string id;
  std::string name;
  std::string host;
  std::string key;
  std::string secret;
};

// What the user decides when the browser reaches the authorization step.
struct Approval {
  std::string server_id;
  // Grant the write actions when the request asks for them; false grants the read actions only.
  bool allow_writes = true;
  // Refuse: the browser is sent back with the error access_denied instead of a code.
  bool deny = false;
  // Ask the person at the browser: a plain page with an approve and a deny link, instead of
  // deciding at once.
  bool ask = false;
};

// A token pair as the token endpoint hands it out.
struct IssuedTokens {
  std::string access_token;
  std::string refresh_token;
};

struct FakeServiceOptions {
  std::uint16_t port = 0;                  // 0: any free port
  std::optional<TestAuthority> authority;  // without one the service makes its own
  std::vector<FakeServer> servers;
  std::optional<Approval> approval;        // default: the first server, writes allowed
  std::uint64_t access_lifetime = 300;     // expires_in of every token answer
};

class FakeService {
 public:
  // The path of the service base; every endpoint lies below it.
  static constexpr std::string_view base_path = "/oauth2";
  static constexpr std::string_view client_id = "ferrowind-mount";
  static constexpr std::string_view granted_scope =
      "profile services.read services.credentials.scoped services.single offline_access";

  static std::expected<FakeService, std::string> start(FakeServiceOptions options);

  FakeService(FakeService&&) noexcept;
  FakeService& operator=(FakeService&&) noexcept;
  ~FakeService();

  std::uint16_t port() const;
  // "localhost:<port>", the service host the application is given.
  std::string service_host() const;
  // "https://localhost:<port>/oauth2".
  std::string base_url() const;
  std::filesystem::path ca_file() const;

  void set_servers(std::vector<FakeServer> servers);
  void set_approval(Approval approval);

  // A session for the server with these actions, as if a sign-in had just completed.
  IssuedTokens open_session(const std::string& server_id, std::vector<std::string> actions);
  // Every access token handed out so far is refused from now on.
  void expire_access_tokens();
  // Refresh tokens of sessions that ended through the revoke endpoint, in order of revocation.
  std::vector<std::string> revoked_tokens() const;

  // Answers for the endpoint (its path below the base, e.g. "/oauth/token"), each used once, in
  // order, before the service's own behaviour resumes. Replaces answers still queued.
  void script(std::string_view endpoint, std::vector<Answer> answers);

  // Every request received so far (scripted or not), in order of arrival.
  std::vector<ReceivedRequest> requests() const;
  // Waits until at least `count` requests have arrived; false when `limit` passes first.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;

  // Answers requests to `path` (a whole path, outside the base) with the handler. Used by the
  // standalone program for its control endpoints.
  void handle(std::string path, Handler handler);

 private:
  struct State;
  FakeService(HttpsServer server, std::shared_ptr<State> state);
  // Routes requests to the endpoint through its scripted answers first, then the behaviour.
  void route(const std::string& endpoint);

  HttpsServer server_;
  std::shared_ptr<State> state_;
};

}  // namespace velmora::testing
