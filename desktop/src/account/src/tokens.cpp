#include "velmora/desktop/account/tokens.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <vector>

#include "velmora/desktop/account/grants.hpp"
#include "velmora/desktop/account/saved_session.hpp"
#include "velmora/desktop/account/server_rules.hpp"
#include "velmora/desktop/account/service_requests.hpp"
#include "velmora/desktop/outcome.hpp"
#include "service_outcomes.hpp"

namespace velmora::desktop {
namespace {

constexpr std::array<std::string_view, 5> requested_scope_words = {
    "profile", "services.read", "services.credentials.scoped", "services.single", "offline_access"};
constexpr std::string_view forbidden_scope_word = "services.credentials.master";

constexpr std::uint64_t shortest_lifetime = 1;
constexpr std::uint64_t longest_lifetime = 300;
constexpr std::chrono::seconds access_expiry_margin{15};

constexpr std::string_view transient_error_value = "temporarily_unavailable";
constexpr std::uint64_t default_retry_after_seconds = 60;
constexpr std::chrono::seconds retry_after_overflow_fallback{86'400};
constexpr int too_many_requests = 429;

constexpr std::string_view please_sign_in_text = "Please sign in to Ferrowind Mount.";

bool equals_ignoring_ascii_case(std::string_view left, std::string_view right) {
  auto lower = [](char byte) { return (byte >= 'A' && byte <= 'Z') ? static_cast<char>(byte - 'A' + 'a') : byte; };
  return left.size() == right.size() &&
         std::equal(left.begin(), left.end(), right.begin(), [&](char a, char b) { return lower(a) == lower(b); });
}

// Decodes the UTF-8 sequence at `position` (the text is valid UTF-8: the JSON reader checked it)
// and returns the code point and its length in bytes.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t position) {
  auto byte = [&](std::size_t offset) { return static_cast<unsigned char>(text[position + offset]); };
  unsigned char lead = byte(0);
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  length = std::min(length, text.size() - position);
  if (length == 1) return {lead, 1};
  char32_t code = lead & (0x7F >> length);
  for (std::size_t offset = 1; offset < length; ++offset) code = (code << 6) | (byte(offset) & 0x3F);
  return {code, length};
}

// The Unicode White_Space property.
bool is_white_space(char32_t code) {
  return (code >= 0x09 && code <= 0x0D) || code == 0x20 || code == 0x85 || code == 0xA0 || code == 0x1680 ||
         (code >= 0x2000 && code <= 0x200A) || code == 0x2028 || code == 0x2029 || code == 0x202F ||
         code == 0x205F || code == 0x3000;
}

std::vector<std::string_view> scope_words(std::string_view scope) {
  std::vector<std::string_view> words;
  std::size_t word_start = 0;
  std::size_t position = 0;
  while (position < scope.size()) {
    auto [code, length] = decode_at(scope, position);
    if (is_white_space(code)) {
      if (position > word_start) words.push_back(scope.substr(word_start, position - word_start));
      word_start = position + length;
    }
    position += length;
  }
  if (position > word_start) words.push_back(scope.substr(word_start));
  return words;
}

bool scope_is_acceptable(std::string_view scope) {
  auto words = scope_words(scope);
  auto holds = [&](std::string_view word) { return std::find(words.begin(), words.end(), word) != words.end(); };
  return std::all_of(requested_scope_words.begin(), requested_scope_words.end(), holds) &&
         !holds(forbidden_scope_word);
}

// Seconds asked by a Retry-After value: "+"? digits, else the default; 0 counts as 1.
std::uint64_t retry_after_seconds(const std::optional<std::string>& value) {
  if (!value) return default_retry_after_seconds;
  std::string_view text = *value;
  bool printable = std::all_of(text.begin(), text.end(), [](char byte) {
    return byte == '\t' || (byte >= ' ' && byte <= '~');
  });
  if (!printable) return default_retry_after_seconds;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char byte) { return byte >= '0' && byte <= '9'; })) {
    return default_retry_after_seconds;
  }
  std::uint64_t seconds = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || end != text.data() + text.size()) return default_retry_after_seconds;
  return std::max<std::uint64_t>(seconds, 1);
}

// `now` plus the seconds, or nothing when that instant cannot be represented.
std::optional<Instant> checked_later(Instant now, std::uint64_t seconds) {
  auto room = std::chrono::duration_cast<std::chrono::seconds>(Instant::max() - now);
  if (seconds > static_cast<std::uint64_t>(room.count())) return std::nullopt;
  return now + std::chrono::seconds(seconds);
}

// Keeps the session after an outcome that proves the refresh token was not used, and fails with
// the outcome's text (or the write's, when oauth.dat cannot be written).
std::expected<void, std::string> keep_session_and_fail(AccountClient& client, std::string_view text) {
  client.saved->refresh_in_flight = false;
  if (client.session_dir) {
    if (auto written = save_oauth_session(*client.session_dir, *client.saved); !written) return written;
  }
  return failure(text);
}

// A JSON object whose member "error" is the transient error value.
bool is_transient_error_body(std::string_view body) {
  auto value = json::parse_document(body);
  if (!value || !value->is_object()) return false;
  auto error = value->find("error");
  return error != value->end() && error->is_string() && error->get_ref<const std::string&>() == transient_error_value;
}

// The checks of a token answer, in their order; the token's server id is that of its first grant.
bool token_is_acceptable(const AccountClient& client, const Token& token, std::string_view server_id,
                         bool read_only) {
  if (!equals_ignoring_ascii_case(token.token_type, "bearer")) return false;
  if (token.access_token.empty()) return false;
  if (token.refresh_token.empty() || token.expires_in < shortest_lifetime || token.expires_in > longest_lifetime) {
    return false;
  }
  if (!is_safe_id(server_id)) return false;
  if (!scope_is_acceptable(token.scope)) return false;
  if (!grants_allow(token.authorization_details, server_id, read_only)) return false;
  // A refresh never moves the session to another server.
  return !client.saved || client.saved->selected == server_id;
}

}  // namespace

std::string expire_session(AccountClient& client) {
  client.authenticated = false;
  client.access_token.clear();
  client.servers.clear();
  if (client.saved) {
    client.saved->refresh_in_flight = true;
    if (client.session_dir) (void)save_oauth_session(*client.session_dir, *client.saved);
  }
  return std::string(outcome::sign_in_again);
}

std::expected<void, std::string> accept_token_response(AccountClient& client, const Token& token, bool read_only) {
  std::string server_id = token.authorization_details.empty() ? std::string()
                                                               : token.authorization_details.front().server_id;
  if (!token_is_acceptable(client, token, server_id, read_only)) {
    // The service handed the refresh token out all the same: it stays live until revoked.
    set_aside_refused_tokens(client, {token.refresh_token});
    return std::unexpected(expire_session(client));
  }

  client.saved = Saved{
      .version = saved_version,
      .issuer = client.base,
      .client_id = std::string(oauth_client_id),
      .refresh_token = token.refresh_token,
      .selected = server_id,
      .grants = token.authorization_details,
      .refresh_in_flight = false,
  };

  if (auto written = persist_session(client); !written) {
    client.saved->refresh_in_flight = true;
    client.authenticated = false;
    client.access_token.clear();
    return written;
  }

  Instant now = client.now();
  client.access_token = token.access_token;
  auto lifetime = std::chrono::seconds(token.expires_in);
  client.access_expires = lifetime > access_expiry_margin ? now + (lifetime - access_expiry_margin) : now;
  return {};
}

std::expected<void, std::string> refresh_access_token(AccountClient& client) {
  if (client.now() < client.retry_gate) return failure(outcome::asked_to_wait);
  if (!client.saved) return failure(please_sign_in_text);
  if (client.saved->refresh_in_flight) return std::unexpected(expire_session(client));

  // A session whose grants allow writing must keep them; otherwise the read actions suffice.
  std::string refresh_token = client.saved->refresh_token;
  bool read_only = !grants_allow(client.saved->grants, client.saved->selected, false);

  client.saved->refresh_in_flight = true;
  if (client.session_dir) {
    if (auto written = save_oauth_session(*client.session_dir, *client.saved); !written) return written;
  }

  http::Request request{
      .method = http::Method::post,
      .url = token_url(client.base),
      .headers = {},
      .form = {{"grant_type", "refresh_token"},
               {"client_id", std::string(oauth_client_id)},
               {"refresh_token", refresh_token}},
      .time_limit = std::nullopt,
  };
  auto response = client.http_client.send(request);
  if (!response) {
    // Only a request that provably never left (a connection never established, or for https a
    // handshake never finished, also when the time ran out first) proves the service did not see
    // the token.
    if (response.error().nothing_sent) return keep_session_and_fail(client, outcome::cannot_reach);
    return std::unexpected(expire_session(client));
  }

  note_retry_after(client, *response);
  int status = response->status();
  if (outcome::is_success(status)) {
    auto token = read_token_response(client, *response);
    if (!token) return std::unexpected(expire_session(client));
    return accept_token_response(client, *token, read_only);
  }
  if (status == too_many_requests) {
    (void)response->read_all(client.options.body_limit);
    return keep_session_and_fail(client, outcome::temporarily_unavailable);
  }
  auto body = read_service_body(*response, client.options.body_limit);
  if (body && is_transient_error_body(*body)) return keep_session_and_fail(client, outcome::temporarily_unavailable);
  return std::unexpected(expire_session(client));
}

std::expected<Token, std::string> read_token_response(AccountClient& client, http::Response& response) {
  auto body = read_service_body(response, client.options.body_limit);
  if (!body) return std::unexpected(std::move(body.error()));
  auto token = parse_token(*body);
  if (!token) {
    // The service may have handed out refresh tokens all the same: they stay live until revoked.
    set_aside_refused_tokens(client, refresh_tokens_in(*body));
    return failure(invalid_response_text);
  }
  return std::move(*token);
}

std::string token_url(std::string_view base) { return std::string(base) + "/oauth/token"; }

void note_retry_after(AccountClient& client, const http::Response& response) {
  if (response.status() != too_many_requests) return;
  std::uint64_t seconds = retry_after_seconds(response.header("Retry-After"));
  Instant now = client.now();
  client.retry_gate = checked_later(now, seconds).value_or(now + retry_after_overflow_fallback);
}

}  // namespace velmora::desktop
