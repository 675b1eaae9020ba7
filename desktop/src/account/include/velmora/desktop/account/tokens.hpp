// Access tokens and the retry gate: accepting a token answer, ending a session that can no longer
// be trusted, refreshing without ever sending a refresh token twice, and the back-off that a 429
// answer sets. Called by the service requests, the connect operation and the login command.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/desktop/account/account_client.hpp"
#include "velmora/desktop/account/records.hpp"
#include "velmora/http/client.hpp"

namespace velmora::desktop {

// Checks the token answer and, when it holds, makes it the client's session: a new Saved
// (written to oauth.dat when the client has a session folder) and the access token with its
// expiry. A failed check ends the session and sets the answer's refresh token aside for
// revocation.
std::expected<void, std::string> accept_token_response(AccountClient& client, const Token& token, bool read_only);

// Ends the session: no access token, no server, not authenticated, the saved sign-in marked as
// having a refresh in flight (and written so). Returns the sign-in-again text.
std::string expire_session(AccountClient& client);

// Exchanges the saved refresh token for a new pair. oauth.dat is marked before the request leaves
// and cleared only when the service provably did not use the token or a new pair was adopted.
std::expected<void, std::string> refresh_access_token(AccountClient& client);

// The body of a token answer read by the response-body rule (with the client's body limit) and
// parsed as a Token. A body refused as a Token has every refresh token it still carries set aside
// for revocation.
std::expected<Token, std::string> read_token_response(AccountClient& client, http::Response& response);

// `base` followed by "/oauth/token".
std::string token_url(std::string_view base);

// After a 429 answer, closes the retry gate for the seconds its Retry-After asks (60 when absent
// or unreadable, at least 1). Any other status leaves the gate alone.
void note_retry_after(AccountClient& client, const http::Response& response);

}  // namespace velmora::desktop
