// A scriptable HTTPS (or plain HTTP) server on 127.0.0.1 for tests and for the stand-in
// services built on it. Each path answers from a script (fixed answers in order, the last one
// repeated) or from a handler; every request received is recorded for the test to read.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/testing/test_authority.hpp"

namespace velmora::testing {

struct HeaderField {
  std::string name{};
  std::string value{};
};

struct ReceivedRequest {
  std::string method{};
  std::string target{};  // as sent: path and query
  std::vector<HeaderField> headers{};
  std::string body{};

  // The path of the target, without its query.
  std::string path() const;
  // The first value of the header, names compared ignoring case.
  std::optional<std::string> header(std::string_view name) const;
};

// How an answer ends.
// Every connection carries one request and is closed after its answer.
enum class Ending {
  complete,  // the body is sent, then the connection is closed
  endless,   // after the body, more bytes are sent without end until the client goes away
  dropped,   // the connection is closed without any answer
  trickle,   // after the body, one more byte every 100 ms until the client goes away
  paced,     // the body in ten pieces, `piece_interval` apart
};

// Time between the pieces of a paced body unless an answer says otherwise.
inline constexpr std::chrono::milliseconds default_piece_interval{100};

struct Answer {
  unsigned status = 200;
  std::vector<HeaderField> headers{};
  std::string body{};
  // A Content-Length to declare instead of the body's own length. Without it the body's length
  // is declared, except for an endless answer, whose body ends only with the connection.
  std::optional<std::uint64_t> declared_length{};
  Ending ending = Ending::complete;
  std::chrono::milliseconds delay{0};  // waited before anything is sent
  std::chrono::milliseconds piece_interval = default_piece_interval;  // between the pieces of a paced body
  // Bytes sent as they are in place of the whole answer (status line, headers and body), for
  // peers that do not speak HTTP; the connection is closed after them.
  std::optional<std::string> raw{};
};

using Handler = std::function<Answer(const ReceivedRequest&)>;

struct ServerOptions {
  bool tls = true;
  std::uint16_t port = 0;  // 0: any free port
  // The authority that issues the server certificate; without one the server makes its own in
  // a temporary folder that lives as long as the server.
  std::optional<TestAuthority> authority{};
  // Names in the server certificate. A wildcard needs two labels after it ("*.servers.localhost");
  // curl resolves every name under "localhost" to the loopback address.
  std::vector<std::string> names = {"127.0.0.1", "localhost"};
  // Answer a request that asks to continue (Expect: 100-continue) with 417 as soon as its head
  // has arrived, as a server that meets no expectation does, and keep the connection for the
  // request that may follow. The refused request is recorded without a body.
  bool refuses_expectations = false;
};

class HttpsServer {
 public:
  // Starts listening on 127.0.0.1 and serving on a thread of its own.
  static std::expected<HttpsServer, std::string> start(ServerOptions options = {});

  HttpsServer(HttpsServer&&) noexcept;
  HttpsServer& operator=(HttpsServer&&) noexcept;
  ~HttpsServer();  // stops serving and closes every connection

  std::uint16_t port() const;
  // "https://127.0.0.1:<port>" (or "http://" without TLS).
  std::string base_url() const;
  // The CA file a client must trust (empty without TLS).
  std::filesystem::path ca_file() const;

  // Answers for requests to `path` (the target without its query): the answers in order, the
  // last one repeated. Replaces an earlier script or handler of that path.
  void script(std::string path, std::vector<Answer> answers);
  void script(std::string path, Answer answer);
  // Answers requests to `path` with whatever the handler returns (run on the server's thread).
  void handle(std::string path, Handler handler);
  // A path with neither answers 404.

  // Every request received so far, in order of arrival.
  std::vector<ReceivedRequest> requests() const;
  // Waits until at least `count` requests have arrived; false when `limit` passes first.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  struct State;
  explicit HttpsServer(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace velmora::testing
