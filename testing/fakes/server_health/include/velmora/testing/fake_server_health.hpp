// A stand-in for a mounted server's health endpoint: GET /health over HTTPS on 127.0.0.1 (port
// 50000 by default, as the real servers answer), with a certificate for the server host names,
// answering the health document only to the mount key and secret of a known server (401 to
// anyone else). Tests switch it to the faults a real server shows: too slow, a body that never
// ends, 404 from an older server, 503, an HTML page, bytes that are not HTTP at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/testing/https_server.hpp"
#include "velmora/testing/test_authority.hpp"

namespace velmora::testing {

enum class HealthMode {
  healthy,      // 200 with the health document
  slow,         // the same, after the slow delay
  trickle,      // 200 whose body trickles in and never ends
  not_found,    // 404: a server too old to report its health
  unavailable,  // 503
  html,         // 200 with an HTML page
  not_http,     // bytes that are no HTTP answer, then the connection closes
};

HealthMode health_mode_named(std::string_view name);  // healthy when unknown

struct HealthCredentials {
  std::string key;
  std::string secret;
};

struct FakeServerHealthOptions {
  std::uint16_t port = 50000;                              // 0: any free port
  std::vector<std::string> names = {"*.servers.localhost"};  // in its certificate
  std::optional<TestAuthority> authority{};                 // without one it makes its own
  std::vector<HealthCredentials> accepted{};                // the servers' mount keys and secrets
  std::chrono::milliseconds slow_delay{10'000};
};

// The health document it reports: status "healthy", a version and the file system's byte counts.
std::string healthy_document();

class FakeServerHealth {
 public:
  static constexpr std::string_view health_path = "/health";

  static std::expected<FakeServerHealth, std::string> start(FakeServerHealthOptions options);

  FakeServerHealth(FakeServerHealth&&) noexcept;
  FakeServerHealth& operator=(FakeServerHealth&&) noexcept;
  ~FakeServerHealth();

  std::uint16_t port() const;
  std::filesystem::path ca_file() const;

  void set_mode(HealthMode mode);
  void set_accepted(std::vector<HealthCredentials> accepted);

  std::vector<ReceivedRequest> requests() const;

  // Answers requests to `path` with the handler (the program's control endpoints).
  void handle(std::string path, Handler handler);

 private:
  struct State;
  FakeServerHealth(HttpsServer server, std::shared_ptr<State> state);

  HttpsServer server_;
  std::shared_ptr<State> state_;
};

}  // namespace velmora::testing
