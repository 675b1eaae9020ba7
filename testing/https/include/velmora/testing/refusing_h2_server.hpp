// An HTTPS stand-in on 127.0.0.1 that offers HTTP/2 through ALPN and refuses every HTTP/2 stream
// once it has read the request (REFUSED_STREAM, which invites a client to send it again), while
// it answers HTTP/1.1 requests with one fixed answer. It records every request that reached it,
// so a test can tell how often a body left the client. Runs h2_refusing_server.mjs under Node.js
// with a certificate of the test authority.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "velmora/testing/test_authority.hpp"

namespace velmora::testing {

struct RefusingH2Options {
  // The authority that issues the server certificate; without one the stand-in makes its own.
  std::optional<TestAuthority> authority{};
  // The answer to every HTTP/1.1 request (sent as application/json).
  unsigned status = 200;
  std::string body{};
};

// One request as it reached the stand-in.
struct ArrivedRequest {
  std::string http_version{};  // "2.0" or "1.1"
  std::string method{};
  std::string target{};
  std::string body{};
};

class RefusingH2Server {
 public:
  static std::expected<RefusingH2Server, std::string> start(RefusingH2Options options = {});

  RefusingH2Server(RefusingH2Server&&) noexcept;
  RefusingH2Server& operator=(RefusingH2Server&&) noexcept;
  ~RefusingH2Server();  // ends the program and removes its folder

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>".
  std::string base_url() const;
  // The CA file a client must trust.
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // Every request received so far, in order of arrival. A request is recorded before it is
  // refused or answered, so the list is complete once the client has its outcome.
  std::vector<ArrivedRequest> requests() const;

 private:
  RefusingH2Server(std::filesystem::path folder, std::filesystem::path ca_file, pid_t pid, std::uint16_t port);
  void stop();

  std::filesystem::path folder_;
  std::filesystem::path ca_file_;
  pid_t pid_ = 0;
  std::uint16_t port_ = 0;
};

}  // namespace velmora::testing
