/*
 * Runs an HTTPS server whose /health answers can be switched while it serves. start() launches the
 * server and registers a handler that checks the method, then the credentials, and only then lets
 * health_answer() turn the current mode into an answer. That handler and the FakeServerHealth
 * object share one State, so set_mode() and set_accepted() take effect on later requests, with the
 * State's mutex keeping the two sides apart.
 */
#include "velmora/testing/fake_server_health.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

namespace velmora::testing {

struct FakeServerHealth::State {
  mutable std::mutex mutex;
  HealthMode mode = HealthMode::healthy;
  std::vector<HealthCredentials> accepted;
  std::chrono::milliseconds slow_delay{0};
};

namespace {

constexpr unsigned unauthorized_status = 401;
constexpr unsigned not_found_status = 404;
constexpr unsigned unavailable_status = 503;

Answer json_answer(std::string body) {
  return Answer{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

Answer text_answer(unsigned status, std::string body, std::string type = "text/plain") {
  return Answer{.status = status, .headers = {{"Content-Type", std::move(type)}}, .body = std::move(body)};
}

// Key and secret must match within one entry: the key of one server with the secret of another is
// refused, and an empty list refuses everyone.
bool is_accepted(const std::vector<HealthCredentials>& accepted, const ReceivedRequest& request) {
  const auto key = request.header("x-api-key");
  const auto secret = request.header("x-api-secret");
  if (!key || !secret) return false;
  return std::ranges::any_of(accepted, [&](const HealthCredentials& known) {
    return known.key == *key && known.secret == *secret;
  });
}

Answer health_answer(HealthMode mode, std::chrono::milliseconds slow_delay) {
  switch (mode) {
    case HealthMode::slow: {
      Answer answer = json_answer(healthy_document());
      // The delay travels in the answer instead of being slept here, because the caller holds the
      // State's mutex and a sleep would block the setters.
      answer.delay = slow_delay;
      return answer;
    }
    case HealthMode::trickle: {
      Answer answer = json_answer("{");
      answer.ending = Ending::trickle;
      return answer;
    }
    case HealthMode::not_found: return text_answer(not_found_status, "not found");
    case HealthMode::unavailable: return text_answer(unavailable_status, "maintenance");
    case HealthMode::html:
      return text_answer(200, "<!doctype html><html><body>Server status</body></html>", "text/html");
    // The length counts 24 characters of text, CR and LF, and 3 trailing bytes: 29. Change it
    // together with the literal.
    case HealthMode::not_http: return Answer{.raw = std::string("SSH-2.0-not-a-web-server\r\n\x01\x02\xff", 29)};
    case HealthMode::healthy: break;
  }
  return json_answer(healthy_document());
}

}  // namespace

// Matches exactly, so "Slow" gives healthy. A new mode needs a line here and a case in
// health_answer().
HealthMode health_mode_named(std::string_view name) {
  if (name == "slow") return HealthMode::slow;
  if (name == "trickle") return HealthMode::trickle;
  if (name == "not_found") return HealthMode::not_found;
  if (name == "unavailable") return HealthMode::unavailable;
  if (name == "html") return HealthMode::html;
  if (name == "not_http") return HealthMode::not_http;
  return HealthMode::healthy;
}

std::string healthy_document() {
  constexpr std::uint64_t total = 2'000'000'000'000;
  constexpr std::uint64_t used = 750'000'000'000;
  // ordered_json keeps the keys in the order written; available comes to 1,250,000,000,000.
  nlohmann::ordered_json document = {
      {"status", "healthy"},
      {"version", "1.8.2"},
      {"filesystem", {{"total", total}, {"used", used}, {"available", total - used}}},
  };
  return document.dump();
}

std::expected<FakeServerHealth, std::string> FakeServerHealth::start(FakeServerHealthOptions options) {
  auto server = HttpsServer::start(
      ServerOptions{.tls = true, .port = options.port, .authority = std::move(options.authority), .names = options.names});
  if (!server) return std::unexpected(server.error());
  auto state = std::make_shared<State>();
  state->accepted = std::move(options.accepted);
  state->slow_delay = options.slow_delay;
  // Capturing the shared pointer rather than the object keeps the handler valid when the
  // FakeServerHealth is moved, as happens on return from start().
  server->handle(std::string(health_path), [state](const ReceivedRequest& request) {
    std::scoped_lock lock(state->mutex);
    if (request.method != "GET") return text_answer(405, "GET only");
    // Credentials come before the mode, so a wrong key gets 401 even when the mode is unavailable.
    if (!is_accepted(state->accepted, request)) return text_answer(unauthorized_status, "unknown key");
    return health_answer(state->mode, state->slow_delay);
  });
  return FakeServerHealth(std::move(*server), std::move(state));
}

FakeServerHealth::FakeServerHealth(HttpsServer server, std::shared_ptr<State> state)
    : server_(std::move(server)), state_(std::move(state)) {}
// Moving leaves the source without a State, so its setters must not be called afterwards.
FakeServerHealth::FakeServerHealth(FakeServerHealth&&) noexcept = default;
FakeServerHealth& FakeServerHealth::operator=(FakeServerHealth&&) noexcept = default;
FakeServerHealth::~FakeServerHealth() = default;

std::uint16_t FakeServerHealth::port() const { return server_.port(); }
std::filesystem::path FakeServerHealth::ca_file() const { return server_.ca_file(); }

void FakeServerHealth::set_mode(HealthMode mode) {
  std::scoped_lock lock(state_->mutex);
  state_->mode = mode;
}

void FakeServerHealth::set_accepted(std::vector<HealthCredentials> accepted) {
  std::scoped_lock lock(state_->mutex);
  state_->accepted = std::move(accepted);
}

std::vector<ReceivedRequest> FakeServerHealth::requests() const { return server_.requests(); }

void FakeServerHealth::handle(std::string path, Handler handler) { server_.handle(std::move(path), std::move(handler)); }

}  // namespace velmora::testing
