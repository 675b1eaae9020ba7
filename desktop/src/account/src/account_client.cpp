#include "velmora/desktop/account/account_client.hpp"

#include "velmora/desktop/account/grants.hpp"
#include "velmora/desktop/build_settings.hpp"
#include "velmora/desktop/outcome.hpp"
#include "service_outcomes.hpp"

namespace velmora::desktop {
namespace {

constexpr std::string_view could_not_initialize_text = "Could not initialize sign-in.";
constexpr std::string_view oversized_response_text = "Ferrowind returned an oversized response.";
constexpr std::string_view unreadable_response_text = "Could not read the Ferrowind response.";

}  // namespace

AccountOptions account_options() {
  BuildSettings settings = build_settings();
  return AccountOptions{
      .service_host = std::move(settings.service_host),
      .server_host_suffix = std::move(settings.server_host_suffix),
      .extra_ca_file = std::move(settings.extra_ca_file),
  };
}

std::string service_base(std::string_view service_host) {
  return "https://" + std::string(service_host) + std::string(service_base_path);
}

std::string service_user_agent() {
  return "Ferrowind-Mount/" + std::string(product_version) + " (windows; x86_64)";
}

std::expected<AccountClient, std::string> new_account_client(AccountOptions options) {
  http::ClientOptions http_options{
      .time_limit = options.time_limit,
      .user_agent = service_user_agent(),
      .roots = http::CertificateRoots::built_in,
      .extra_ca_file = options.extra_ca_file,
  };
  auto http_client = http::Client::create(std::move(http_options));
  if (!http_client) return failure(could_not_initialize_text);

  Instant now = options.clock();
  return AccountClient{
      .base = service_base(options.service_host),
      .access_token = {},
      .access_expires = now,
      .retry_gate = now,
      .session_dir = std::nullopt,
      .saved = std::nullopt,
      .http_client = std::move(*http_client),
      .servers = {},
      .authenticated = false,
      .refused_refresh_tokens = {},
      .options = std::move(options),
  };
}

std::expected<AccountClient, std::string> new_account_client() { return new_account_client(account_options()); }

std::expected<std::string, std::string> read_service_body(http::Response& response, std::size_t body_limit) {
  if (auto declared = response.content_length(); declared && *declared > body_limit) {
    return failure(oversized_response_text);
  }
  auto body = response.read_all(body_limit);
  if (body) return std::move(*body);
  if (body.error() == http::Failure::body_too_large) return failure(oversized_response_text);
  return failure(unreadable_response_text);
}

bool session_allows(const AccountClient& client, bool read_only) {
  if (!client.saved) return false;
  return grants_allow(client.saved->grants, client.saved->selected, read_only);
}

}  // namespace velmora::desktop
