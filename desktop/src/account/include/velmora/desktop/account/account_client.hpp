// The one object through which the application talks to the Ferrowind service: the session
// (saved sign-in, access token, expiry), the approved server, the retry gate and the HTTP client.
// Built at start-up, by loading oauth.dat, by login and by logout; always replaced whole.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/desktop/account/records.hpp"
#include "velmora/http/client.hpp"

namespace velmora::desktop {

using Instant = std::chrono::steady_clock::time_point;
using MonotonicClock = std::function<Instant()>;

inline constexpr std::string_view oauth_client_id = "ferrowind-mount";
// The path of the service base below the service host.
inline constexpr std::string_view service_base_path = "/oauth2";
// Limit of a whole service exchange, from the start of the request until the body has been read.
inline constexpr std::chrono::seconds service_time_limit{30};
inline constexpr std::size_t service_body_limit = 1'048'576;

// Where the client's settings come from: the build settings by default; tests give their own
// host, CA file, clock and shorter limits.
struct AccountOptions {
  std::string service_host;        // host[:port] of the Ferrowind service
  std::string server_host_suffix;  // every server host must end with it
  std::optional<std::string> extra_ca_file;
  std::chrono::milliseconds time_limit = service_time_limit;
  std::size_t body_limit = service_body_limit;
  MonotonicClock clock = [] { return std::chrono::steady_clock::now(); };
};

// The options of this build (service host, server host suffix, extra CA file), default limits.
AccountOptions account_options();

// "https://<service host>/oauth2": the service base, also the issuer a saved sign-in names.
std::string service_base(std::string_view service_host);

// "Ferrowind-Mount/<version> (windows; x86_64)", sent with every service request.
std::string service_user_agent();

struct AccountClient {
  std::string base;           // "https://<service host>/oauth2", also the issuer of a saved sign-in
  std::string access_token;   // empty: none; never stored on disk
  Instant access_expires;     // from here on the access token counts as expired
  Instant retry_gate;         // before here no refresh, list or credentials request is sent
  std::optional<std::string> session_dir;  // none: the session is kept in memory only
  std::optional<Saved> saved;
  http::Client http_client;
  std::map<std::string, Server> servers;  // the approved server of the last list, at most one
  bool authenticated = false;             // the last list succeeded and the session was not ended
  // Refresh tokens of refused token answers, still to be queued for revocation: live at the
  // service although this client never uses them. Queued at once when the client has a session
  // folder, else by queue_revocation.
  std::vector<std::string> refused_refresh_tokens;
  AccountOptions options;                 // limits, clock and server host suffix it was built with

  Instant now() const { return options.clock(); }
};

// A new signed-out client, or "Could not initialize sign-in.".
std::expected<AccountClient, std::string> new_account_client(AccountOptions options);
std::expected<AccountClient, std::string> new_account_client();

// The body of a service response, read by the response-body rule: a declared length above the
// limit is refused before reading and a streamed body as soon as it passes the limit ("Ferrowind
// returned an oversized response."); a failure while reading gives "Could not read the Ferrowind
// response.".
std::expected<std::string, std::string> read_service_body(http::Response& response,
                                                           std::size_t body_limit = service_body_limit);

// The text a caller returns when a body does not hold the record it expects.
inline constexpr std::string_view invalid_response_text = "Ferrowind returned an invalid response.";

// False without a saved sign-in, else whether its grants allow its selected server in the mode.
bool session_allows(const AccountClient& client, bool read_only);

}  // namespace velmora::desktop
