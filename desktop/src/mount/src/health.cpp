/*
 * Asks the mounted server for its health over HTTP and returns the JSON it answers with, or a
 * sentence saying why there is none. mounted_server_health copies the server's record under the
 * state lock, lets the lock go, and runs fetch_health as blocking work. fetch_health goes through
 * client, address, request, status and body in that order and stops at the first that fails.
 */
#include "velmora/desktop/mount/health.hpp"

#include <utility>

#include "velmora/desktop/account/server_rules.hpp"
#include "velmora/desktop/build_settings.hpp"
#include "velmora/desktop/outcome.hpp"
#include "velmora/desktop/state/desktop_state.hpp"
#include "velmora/http/client.hpp"
#include "velmora/runtime/runtime.hpp"

namespace velmora::desktop {
namespace {

constexpr std::string_view no_mount_text = "No server is mounted.";
constexpr std::string_view cannot_initialize_text = "Cannot initialize health check.";
constexpr std::string_view not_responding_text = "The server is not responding.";
constexpr std::string_view update_server_text = "Update this server to report server health and capacity.";
constexpr std::string_view unavailable_text = "The server is unavailable or denied the health check.";
constexpr std::string_view invalid_health_text = "The server returned invalid health information.";

constexpr int not_found_status = 404;
constexpr int first_error_status = 400;
constexpr int last_error_status = 599;

// The body as JSON, keys in the server's order; none for anything else or for nesting past the
// limit (the parser itself does not recurse).
std::optional<nlohmann::ordered_json> parse_health_document(const std::string& body) {
  // The parser takes a NUL byte for the end of its input, so whatever followed one would pass
  // unread; no JSON text holds that byte.
  if (body.find('\0') != std::string::npos) return std::nullopt;
  bool too_deep = false;
  // Returning false only drops the value at hand, so parsing could still end in a shortened
  // document without an error. The flag makes one value past the limit refuse the whole text.
  auto within_depth = [&too_deep](int depth, nlohmann::ordered_json::parse_event_t, nlohmann::ordered_json&) {
    if (static_cast<std::size_t>(depth) > health_depth_limit) too_deep = true;
    return !too_deep;
  };
  // With exceptions off, malformed text comes back as a discarded value.
  auto document = nlohmann::ordered_json::parse(body, within_depth, false);
  if (too_deep || document.is_discarded()) return std::nullopt;
  return document;
}

}  // namespace

HealthOptions health_options() {
  BuildSettings settings = build_settings();
  HealthOptions options;
  options.server_host_suffix = std::move(settings.server_host_suffix);
  if (settings.extra_ca_file) options.extra_ca_file = *settings.extra_ca_file;
  return options;
}

std::expected<nlohmann::ordered_json, std::string> fetch_health(const Server& server, const HealthOptions& options) {
  auto client = http::Client::create({.time_limit = options.time_limit, .extra_ca_file = options.extra_ca_file});
  if (!client) return failure(cannot_initialize_text);

  auto address = server_address(server, options.server_host_suffix);
  if (!address) return failure(address.error());

  http::Request request{.url = *address + std::string(health_path),
                        .headers = {{std::string(health_key_header), server.key},
                                    {std::string(health_secret_header), server.secret}}};
  auto response = client->send(request);
  if (!response) return failure(not_responding_text);

  const int status = response->status();
  // 404 lies inside the error range below, so it must be tested first to get its own sentence. A
  // 503 gets the general one, and a status under 400 goes on to the body.
  if (status == not_found_status) return failure(update_server_text);
  if (status >= first_error_status && status <= last_error_status) return failure(unavailable_text);

  auto body = response->read_all(health_body_limit);
  if (!body) return failure(invalid_health_text);
  auto document = parse_health_document(*body);
  if (!document) return failure(invalid_health_text);
  return std::move(*document);
}

runtime::Task<std::expected<nlohmann::ordered_json, std::string>> mounted_server_health(Desktop& desktop,
                                                                                        HealthOptions options) {
  std::optional<Server> server;
  {
    // The lock is held only for the copy, so a slow server does not keep other commands waiting
    // for the state.
    auto state = co_await desktop.state.lock();
    if (state->mount) server = state->mount->server;
  }
  if (!server) co_return failure(no_mount_text);
  // Both references stay valid because they point into this coroutine's frame, which outlives the
  // awaited work.
  co_return co_await runtime::spawn_blocking([&server, &options] { return fetch_health(*server, options); });
}

}  // namespace velmora::desktop
