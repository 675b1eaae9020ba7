// What the account tests share: a real folder for the saved sign-in, a clock the test moves, the
// stand-in service over HTTPS with one server, and clients built against it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/desktop/account/account_client.hpp"
#include "velmora/desktop/account/grants.hpp"
#include "velmora/desktop/account/saved_session.hpp"
#include "velmora/testing/fake_service.hpp"
#include "velmora/win/drive_table.hpp"

namespace velmora::desktop::test {

using Json = nlohmann::json;
using velmora::testing::Answer;
using velmora::testing::Ending;
using velmora::testing::FakeServer;
using velmora::testing::FakeService;
using velmora::testing::ReceivedRequest;

inline constexpr std::string_view server_suffix = ".servers.localhost";
inline constexpr std::string_view token_endpoint = "/oauth/token";
inline constexpr std::string_view services_endpoint = "/v1/services";
inline constexpr std::string_view alpha_credentials_endpoint = "/v1/services/alpha/credentials";
inline constexpr std::string_view revoke_endpoint = "/oauth/revoke";

inline constexpr std::string_view sign_in_again_text =
    "Ferrowind Mount access was removed, expired or could not be safely refreshed. Please sign in again.";

// A folder below the system's temporary folder, removed with everything in it.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-account-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    host_ = pattern;
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(host_, ignored);
  }

  const std::filesystem::path& host() const { return host_; }
  // The folder as the application names it (C:\tmp\...).
  std::string windows() const { return win::windows_path(host_).value(); }
  std::filesystem::path file(std::string_view name) const { return host_ / name; }

 private:
  std::filesystem::path host_;
};

// A monotonic clock that moves only when the test says so.
class ManualClock {
 public:
  Instant now() const { return *instant_; }
  void advance(std::chrono::seconds step) { *instant_ += step; }
  MonotonicClock function() const {
    return [instant = instant_] { return *instant; };
  }

 private:
  std::shared_ptr<Instant> instant_ = std::make_shared<Instant>(Instant{} + std::chrono::hours(1000));
};

inline FakeServer alpha_server() {
  return FakeServer{"alpha", "Alpha", "alpha.servers.localhost", "alpha-mount-key", "alpha-mount-secret"};
}

inline FakeService start_service() {
  return FakeService::start({.port = 0, .authority = std::nullopt, .servers = {alpha_server()}, .approval = std::nullopt,
                             .access_lifetime = 300})
      .value();
}

inline Json grant_body(std::string server_id, bool with_writes) {
  return Json{{"type", "zelto"}, {"server_id", std::move(server_id)}, {"actions", file_manager_actions(!with_writes)}};
}

// A token answer body that a client whose session is for alpha with writes accepts.
inline Json a_token_body() {
  return Json{{"access_token", "new-access"},
              {"token_type", "Bearer"},
              {"expires_in", 300},
              {"refresh_token", "new-refresh"},
              {"scope", FakeService::granted_scope},
              {"authorization_details", Json::array({grant_body("alpha", true)})}};
}

inline Answer json_answer(unsigned status, const Json& body) {
  return Answer{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

// `client` with a saved sign-in for alpha whose refresh token the service honours, written to
// oauth.dat in `folder`, with no access token yet.
inline AccountClient signed_in_alpha_client(FakeService& service, AccountClient client, const std::string& folder,
                                            bool read_only = false) {
  auto actions = file_manager_actions(read_only);
  auto tokens = service.open_session("alpha", actions);
  client.saved = Saved{.version = 1,
                       .issuer = client.base,
                       .client_id = "ferrowind-mount",
                       .refresh_token = tokens.refresh_token,
                       .selected = "alpha",
                       .grants = {Grant{"zelto", "alpha", actions}},
                       .refresh_in_flight = false};
  EXPECT_TRUE(set_session_dir(client, folder));
  return client;
}

// Bytes sent back in place of an HTTP answer, once the request has arrived.
inline Answer raw_answer(std::string bytes) {
  Answer answer{.status = 200, .headers = {}, .body = {}};
  answer.raw = std::move(bytes);
  return answer;
}

// An answer whose head begins with `head` (its lines, each ending in CRLF, the status line first
// however odd) and then declares the body, sent as it is.
inline Answer answer_with_head(std::string head, const std::string& body) {
  return raw_answer(std::move(head) + "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body);
}

class AccountTest : public ::testing::Test {
 protected:
  FakeService service = start_service();
  TemporaryFolder folder;
  ManualClock clock;

  AccountOptions options(std::chrono::milliseconds time_limit = service_time_limit) const {
    return AccountOptions{.service_host = service.service_host(),
                          .server_host_suffix = std::string(server_suffix),
                          .extra_ca_file = service.ca_file().string(),
                          .time_limit = time_limit,
                          .body_limit = service_body_limit,
                          .clock = clock.function()};
  }

  AccountClient new_client(std::chrono::milliseconds time_limit = service_time_limit) const {
    return new_account_client(options(time_limit)).value();
  }

  // A client with a saved sign-in for alpha whose refresh token the service honours, written to
  // oauth.dat in the folder, with no access token yet.
  AccountClient signed_in_client(bool read_only = false,
                                 std::chrono::milliseconds time_limit = service_time_limit) {
    return signed_in_alpha_client(service, new_client(time_limit), folder.windows(), read_only);
  }

  // The saved sign-in as oauth.dat holds it now.
  Saved saved_on_disk() const {
    return read_saved(load_protected_json(folder.windows(), oauth_file_name).value()).value();
  }

  // The tokens oauth-revocations.dat holds now; none when it does not exist.
  std::vector<std::string> queued_tokens() const {
    if (!std::filesystem::exists(folder.file(revocations_file_name))) return {};
    return load_protected_json(folder.windows(), revocations_file_name).value().get<std::vector<std::string>>();
  }

  // GCC 12 warns falsely on moving a short std::string (GCC bug 109299).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
  // The requests that reached the endpoint (its path below the base).
  std::vector<ReceivedRequest> requests_to(std::string_view endpoint) const {
    std::vector<ReceivedRequest> found;
    for (ReceivedRequest& request : service.requests()) {
      if (request.path() == std::string(FakeService::base_path) + std::string(endpoint)) found.push_back(std::move(request));
    }
    return found;
  }
#pragma GCC diagnostic pop
};

}  // namespace velmora::desktop::test
