#include "velmora/desktop/account/service_requests.hpp"

#include <iterator>
#include <unordered_set>
#include <vector>

#include "velmora/desktop/account/grants.hpp"
#include "velmora/desktop/account/saved_session.hpp"
#include "velmora/desktop/account/server_rules.hpp"
#include "velmora/desktop/outcome.hpp"
#include "velmora/desktop/account/tokens.hpp"
#include "velmora/win/files.hpp"
#include "velmora/win/paths.hpp"
#include "service_outcomes.hpp"

namespace velmora::desktop {
namespace {

constexpr std::string_view services_path = "/v1/services";
constexpr std::string_view revoke_path = "/oauth/revoke";
constexpr int unauthorized = 401;
constexpr int forbidden = 403;

constexpr std::string_view no_permission_text =
    "This connection does not have permission for that server operation. Authorize it again in your browser.";
constexpr std::string_view please_sign_in_again_text = "Please sign in again.";
constexpr std::string_view authorize_first_text = "Authorize this server's required file access in your browser first.";
constexpr std::string_view no_longer_available_text = "This server is no longer available.";
constexpr std::string_view credentials_mismatch_text =
    "Ferrowind returned credentials that do not match the approved server and permissions.";
constexpr std::string_view revocation_unconfirmed_text =
    "Signed out locally, but remote removal is not confirmed. Retry removal here or use Ferrowind Account → "
    "Linked Apps.";

// The body of a 2xx answer parsed as the record; the body texts are returned unchanged.
template <class Record>
std::expected<Record, std::string> read_record(const AccountClient& client, http::Response& response,
                                               std::optional<Record> (*parse)(std::string_view)) {
  auto body = read_service_body(response, client.options.body_limit);
  if (!body) return std::unexpected(std::move(body.error()));
  auto record = parse(*body);
  if (!record) return failure(invalid_response_text);
  return std::move(*record);
}

// oauth-revocations.dat read as its list of tokens.
std::expected<std::vector<std::string>, std::string> load_revocation_list(std::string_view data_folder) {
  auto value = load_protected_json(data_folder, revocations_file_name);
  if (!value) return std::unexpected(std::move(value.error()));
  auto tokens = json::read_list(*value, [](const json::Value& item) -> std::optional<std::string> {
    if (!item.is_string()) return std::nullopt;
    return item.get<std::string>();
  });
  if (!tokens) return failure(outcome::invalid_saved);
  return std::move(*tokens);
}

std::expected<void, std::string> save_revocation_list(std::string_view data_folder,
                                                      const std::vector<std::string>& tokens) {
  return save_protected_json(data_folder, revocations_file_name, OrderedJson(tokens));
}

bool revocation_file_exists(std::string_view data_folder) {
  return win::file_info(win::join_path(data_folder, revocations_file_name)).has_value();
}

// Appends each token not yet listed to oauth-revocations.dat (started when missing) and writes
// the whole list back, also when nothing was appended.
std::expected<void, std::string> add_to_revocation_list(std::string_view data_folder,
                                                        const std::vector<std::string>& given_up) {
  std::vector<std::string> tokens;
  if (revocation_file_exists(data_folder)) {
    auto loaded = load_revocation_list(data_folder);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    tokens = std::move(*loaded);
  }
  std::unordered_set<std::string> listed(tokens.begin(), tokens.end());
  for (const std::string& token : given_up) {
    if (listed.insert(token).second) tokens.push_back(token);
  }
  return save_revocation_list(data_folder, tokens);
}

// One revocation request; true when the service confirmed it.
bool revoke_token(const AccountClient& client, const std::string& token) {
  http::Request request{
      .method = http::Method::post,
      .url = client.base + std::string(revoke_path),
      .headers = {},
      .form = {{"client_id", std::string(oauth_client_id)}, {"token", token}},
      .time_limit = std::nullopt,
  };
  auto response = client.http_client.send(request);
  return response && outcome::is_success(response->status());
}

}  // namespace

std::expected<http::Response, std::string> authorized_get(AccountClient& client, std::string_view path) {
  if (client.now() < client.retry_gate) return failure(outcome::asked_to_wait);
  if (client.access_token.empty() || client.now() >= client.access_expires) {
    if (auto refreshed = refresh_access_token(client); !refreshed) return std::unexpected(std::move(refreshed.error()));
  }

  for (bool retried = false;; retried = true) {
    http::Request request{
        .method = http::Method::get,
        .url = client.base + std::string(path),
        .headers = {{"Authorization", "Bearer " + client.access_token}},
        .form = {},
        .time_limit = std::nullopt,
    };
    auto response = client.http_client.send(request);
    if (!response) return failure(outcome::cannot_reach);

    note_retry_after(client, *response);
    int status = response->status();
    if (status == unauthorized) {
      if (retried) return std::unexpected(expire_session(client));
      if (auto refreshed = refresh_access_token(client); !refreshed) {
        return std::unexpected(std::move(refreshed.error()));
      }
      continue;
    }
    if (status == forbidden) return failure(no_permission_text);
    if (outcome::is_success(status)) return std::move(*response);
    return failure(outcome::temporarily_unavailable);
  }
}

std::expected<void, std::string> list_servers(AccountClient& client) {
  auto response = authorized_get(client, services_path);
  if (!response) return std::unexpected(std::move(response.error()));
  auto listed = read_record(client, *response, parse_services);
  if (!listed) return std::unexpected(std::move(listed.error()));

  if (!client.saved) return failure(please_sign_in_again_text);
  if (listed->services.size() != 1 || listed->services.front().id != client.saved->selected) {
    return std::unexpected(expire_session(client));
  }

  Server server = std::move(listed->services.front());
  if (auto address = server_address(server, client.options.server_host_suffix); !address) {
    return std::unexpected(std::move(address.error()));
  }

  // The mount keeps its credentials across lists while the server's host stays the same.
  if (auto known = client.servers.find(server.id); known != client.servers.end() && known->second.host == server.host) {
    server.key = known->second.key;
    server.secret = known->second.secret;
  }
  std::string id = server.id;
  client.servers.clear();
  client.servers.emplace(std::move(id), std::move(server));
  client.authenticated = true;
  return {};
}

std::expected<Server, std::string> fetch_credentials(AccountClient& client, std::string_view server_id,
                                                     bool read_only) {
  if (!is_safe_id(server_id) || !client.saved || client.saved->selected != server_id ||
      !grants_allow(client.saved->grants, server_id, read_only)) {
    return failure(authorize_first_text);
  }

  auto entry = client.servers.find(std::string(server_id));
  if (entry == client.servers.end()) return failure(no_longer_available_text);
  Server server = entry->second;

  auto response = authorized_get(client, std::string(services_path) + "/" + std::string(server_id) + "/credentials");
  if (!response) return std::unexpected(std::move(response.error()));
  auto credentials = read_record(client, *response, parse_credentials);
  if (!credentials) return std::unexpected(std::move(credentials.error()));

  if (credentials->id != server_id || credentials->host != server.host || credentials->key.empty() ||
      credentials->secret.empty() || !grants_allow(credentials->authorization_details, server_id, read_only)) {
    return failure(credentials_mismatch_text);
  }

  server.key = std::move(credentials->key);
  server.secret = std::move(credentials->secret);
  client.servers.insert_or_assign(std::string(server_id), server);
  return server;
}

std::expected<void, std::string> queue_revocation(const AccountClient& client, std::string_view data_folder) {
  std::vector<std::string> given_up = client.refused_refresh_tokens;
  if (client.saved) given_up.insert(given_up.begin(), client.saved->refresh_token);
  if (given_up.empty()) return {};
  return add_to_revocation_list(data_folder, given_up);
}

void set_aside_refused_tokens(AccountClient& client, std::vector<std::string> refresh_tokens) {
  std::erase(refresh_tokens, std::string());
  if (refresh_tokens.empty()) return;
  client.refused_refresh_tokens.insert(client.refused_refresh_tokens.end(), std::make_move_iterator(refresh_tokens.begin()),
                                       std::make_move_iterator(refresh_tokens.end()));
  if (client.session_dir && add_to_revocation_list(*client.session_dir, client.refused_refresh_tokens)) {
    client.refused_refresh_tokens.clear();
  }
}

std::expected<void, std::string> revoke_pending_tokens(const AccountClient& client, std::string_view data_folder) {
  if (!revocation_file_exists(data_folder)) return {};

  auto tokens = load_revocation_list(data_folder);
  if (!tokens) return std::unexpected(std::move(tokens.error()));

  std::vector<std::string> kept;
  for (const std::string& token : *tokens) {
    if (!revoke_token(client, token)) kept.push_back(token);
  }

  if (kept.empty()) return remove_session_file(data_folder, revocations_file_name);
  if (auto written = save_revocation_list(data_folder, kept); !written) return written;
  return failure(revocation_unconfirmed_text);
}

}  // namespace velmora::desktop
