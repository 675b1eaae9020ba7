#include "velmora/desktop/oauth/sign_in_request.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "encoding.hpp"
#include "velmora/desktop/account/account_client.hpp"
#include "velmora/desktop/account/grants.hpp"
#include "velmora/win/random.hpp"
#include "velmora/win/shell.hpp"

namespace velmora::desktop {
namespace {

constexpr std::string_view invalid_endpoint_text = "Invalid sign-in endpoint.";
constexpr std::string_view invalid_address_text = "Invalid sign-in address.";
constexpr std::string_view browser_failed_text = "Could not open your browser. Please try again.";

constexpr std::string_view authorize_path = "/oauth/authorize";
constexpr std::string_view requested_scope =
    "profile services.read services.credentials.scoped services.single offline_access";
constexpr std::size_t token_bytes = 32;

// The one grant the request asks for, as compact JSON: `actions` first, then `type`.
std::string authorization_details(bool read_only) {
  nlohmann::ordered_json detail;
  detail["actions"] = file_manager_actions(read_only);
  detail["type"] = usable_grant_type;
  return nlohmann::ordered_json::array({detail}).dump();
}

std::optional<std::uint16_t> effective_port(const http::Url& url) {
  if (url.port) return url.port;
  if (url.scheme == "https") return 443;
  if (url.scheme == "http") return 80;
  return std::nullopt;
}

bool same_origin(const http::Url& first, const http::Url& second) {
  return first.scheme == second.scheme && first.host == second.host && effective_port(first) == effective_port(second);
}

}  // namespace

std::string random_urlsafe_token() {
  const auto bytes = win::random_bytes(token_bytes);
  return urlsafe_unpadded_base64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string code_challenge(std::string_view code_verifier) {
  return urlsafe_unpadded_base64(sha256_digest(code_verifier));
}

std::expected<http::Url, std::string> authorize_url(const PendingSignIn& pending, bool read_only) {
  auto endpoint = http::parse_url(pending.service_base + std::string(authorize_path));
  if (!endpoint) return std::unexpected(std::string(invalid_endpoint_text));
  const std::vector<http::FormField> query = {
      {"client_id", std::string(oauth_client_id)},
      {"response_type", "code"},
      {"redirect_uri", pending.redirect_uri},
      {"scope", std::string(requested_scope)},
      {"state", pending.state},
      {"code_challenge", code_challenge(pending.code_verifier)},
      {"code_challenge_method", "S256"},
      {"authorization_details", authorization_details(read_only)},
  };
  return http::with_query(std::move(*endpoint), query);
}

std::expected<void, std::string> open_browser(const http::Url& address, std::string_view service_base) {
  const auto base = http::parse_url(service_base);
  if (!base || !same_origin(*base, address) || address.path != base->path + std::string(authorize_path)) {
    return std::unexpected(std::string(invalid_address_text));
  }
  if (win::shell_open(address.text(), win::ShellVerb::default_verb) <= win::shell_success_threshold) {
    return std::unexpected(std::string(browser_failed_text));
  }
  return {};
}

}  // namespace velmora::desktop
