// The HTTP client for every request the application itself sends: service calls, the server
// health check, the update feed and the installer download. Calls block; callers run them on
// the runtime's blocking pool. A response is read in two stages: the head (status, headers,
// declared length) first, then the body, piece by piece or whole with a byte cap.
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
#include <vector>

#include "velmora/http/form.hpp"

namespace velmora::http {

enum class Failure {
  // No byte of the request left: the connection was never established (the name did not
  // resolve, the connection was refused or had no route, the TLS handshake or the certificate
  // check failed, a proxy refused the tunnel to an https address, the address could not be
  // used) and nothing of the request was written. Only this failure proves that the peer cannot
  // have seen the request.
  connect_failed,
  // The time limit of the exchange passed, in whatever stage it was.
  timed_out,
  // Any other failure of sending the request or receiving the answer, or one where the request
  // may have gone out (connection lost, a body shorter than its declared length, an answer that
  // is not HTTP/1.x).
  transfer_failed,
  // The body is larger than the cap the caller gave to `read_all`.
  body_too_large,
  // The client could not be built (for example the extra CA file is unreadable or holds no
  // certificate).
  setup_failed,
};

// Why `send` failed. It converts to its kind, so a caller that tells only kinds apart reads it as
// one; `nothing_sent` adds what a time-out does not say by itself.
struct SendFailure {
  Failure kind = Failure::transfer_failed;
  // Provably no byte of the request left: always for connect_failed, and for a time-out that
  // passed before the connection stood (for https: before the TLS handshake with the server had
  // finished, say behind a proxy that never answers the CONNECT).
  bool nothing_sent = false;

  constexpr operator Failure() const { return kind; }  // NOLINT(google-explicit-constructor)
};

enum class CertificateRoots {
  built_in,  // the bundle embedded in the executable when it was built
  system,    // the operating system's certificate store
};

struct ClientOptions {
  // Limit for a whole exchange, from the start of the request until the body has been read;
  // none: no limit.
  std::optional<std::chrono::milliseconds> time_limit{};
  std::string user_agent{};  // empty: no User-Agent header unless a request gives one
  CertificateRoots roots = CertificateRoots::built_in;
  // Further trusted CA certificates (PEM), added to the roots (development builds only).
  std::optional<std::filesystem::path> extra_ca_file{};
};

struct Header {
  std::string name{};
  std::string value{};
};

enum class Method { get, post };

struct Request {
  Method method = Method::get;
  std::string url{};
  std::vector<Header> headers{};  // a User-Agent or Accept given here replaces the default
  std::vector<FormField> form{};  // the POST body, sent as application/x-www-form-urlencoded
  std::optional<std::chrono::milliseconds> time_limit{};  // replaces the client's for this request
};

enum class BodyEnd { complete, stopped };

// An answer whose head has arrived. Dropping it stops the transfer and closes its connection.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  // The status curl read from the first line of the final head (interim 1xx heads skipped); a
  // later line of the head is a header, whatever it looks like.
  int status() const;
  // The first value of the header, names compared ignoring ASCII case; the value's bytes as
  // received, without surrounding spaces and tabs.
  std::optional<std::string> header(std::string_view name) const;
  // The declared Content-Length, known before any body byte is read.
  std::optional<std::uint64_t> content_length() const;

  // Hands the body to `on_piece` piece by piece as it arrives; `on_piece` returns false to
  // stop the transfer, which gives BodyEnd::stopped. Pieces received before a failure are
  // handed on before the failure is returned. With a cap, a declared length above it fails with
  // body_too_large before reading, and reading stops with body_too_large, without handing on the
  // piece, as soon as the total would pass it; a body of exactly the cap is accepted.
  std::expected<BodyEnd, Failure> read_body(const std::function<bool(std::string_view piece)>& on_piece,
                                            std::optional<std::uint64_t> cap = std::nullopt);

  // The whole body, with the cap of read_body.
  std::expected<std::string, Failure> read_all(std::optional<std::size_t> cap);

 private:
  struct Transfer;
  explicit Response(std::unique_ptr<Transfer> transfer);
  friend class Client;

  std::unique_ptr<Transfer> transfer_;
};

// Settings shared by the requests made through it. Redirects are never followed: a 3xx answer
// is returned like any other. Proxy settings come from the environment. A client may be copied
// and used from several threads at once. Each request is sent once, in HTTP/1.1, over a
// connection of its own that ends with it, so no transport can send it again; no request carries
// an Expect header, so a body is written with its head and never sent again after a 417.
class Client {
 public:
  static std::expected<Client, Failure> create(ClientOptions options);

  // Sends the request and waits for the head of the answer.
  std::expected<Response, SendFailure> send(const Request& request) const;

 private:
  struct Shared;
  explicit Client(std::shared_ptr<const Shared> shared);

  std::shared_ptr<const Shared> shared_;
};

}  // namespace velmora::http
