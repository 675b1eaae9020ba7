// The REST uses of the service session: listing the one approved server, fetching its mount
// credentials, and queueing and revoking refresh tokens that are no longer used. Called by the
// initialize, login, logout and retry commands, the connect operation and access verification.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/desktop/account/account_client.hpp"
#include "velmora/desktop/account/records.hpp"
#include "velmora/http/client.hpp"

namespace velmora::desktop {

// GET `base` + `path` with the access token: the retry gate, a refresh first when the access
// token is missing or expired, one retry after a 401. Returns a 2xx response or the failure text.
std::expected<http::Response, std::string> authorized_get(AccountClient& client, std::string_view path);

// Lists the servers; on success `servers` holds the one approved server and `authenticated` is true.
std::expected<void, std::string> list_servers(AccountClient& client);

// Fetches the mount key and secret of the approved server for the mode, stores them in its
// entry of `servers` and returns that entry.
std::expected<Server, std::string> fetch_credentials(AccountClient& client, std::string_view server_id,
                                                     bool read_only);

// Adds the saved refresh token and the refused ones the client still holds (each once) to
// oauth-revocations.dat in the data folder. Writes nothing when the client holds neither.
std::expected<void, std::string> queue_revocation(const AccountClient& client, std::string_view data_folder);

// Sets aside the refresh tokens of a token answer that was refused, so that they get revoked:
// added to oauth-revocations.dat at once, all in one write, when the client has a session folder
// (kept in the client when that write fails), else kept in the client for queue_revocation. Empty
// tokens are ignored.
void set_aside_refused_tokens(AccountClient& client, std::vector<std::string> refresh_tokens);

// Revokes each queued token in turn; keeps the ones the service did not confirm.
std::expected<void, std::string> revoke_pending_tokens(const AccountClient& client, std::string_view data_folder);

}  // namespace velmora::desktop
