// The update facility: reads the release feed, compares its version with the installed one,
// downloads an installer piece by piece and checks its minisign signature against the public key
// the application registered it with. Certificates are verified against the operating system's
// store; the program sets no proxy of its own (the system's settings apply). Calls block: run
// them on the runtime's blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/http/client.hpp"
#include "velmora/update/feed.hpp"
#include "velmora/update/signature.hpp"
#include "velmora/update/version.hpp"

namespace velmora::update {

// What the application registers the facility with, once, at start.
struct FacilitySettings {
  std::string public_key;  // base64 of a minisign public-key file
  // Further trusted CA certificates (PEM) beside the system store: development builds only.
  std::optional<std::filesystem::path> extra_ca_file{};
};

enum class SetupFailure {
  endpoint_refused,  // not an absolute https URL
  header_refused,    // a name that is not a token, or a value with a line break or NUL
  build_failed,      // no endpoint, or the HTTP client could not be made
};

enum class CheckFailure {
  connect_failed,   // no connection: name, route, refusal, TLS or certificate
  timed_out,        // the exchange's time limit passed
  transfer_failed,  // the connection broke or the answer was malformed
  bad_status,       // outside 200 to 299
  too_large,        // the feed document is larger than the limit
  bad_document,
};

struct CheckError {
  CheckFailure failure;
  std::optional<FeedDocumentFailure> document{};  // with bad_document
  std::optional<int> status{};                    // with bad_status
};

enum class DownloadFailure {
  connect_failed,
  timed_out,
  transfer_failed,
  bad_status,
  too_large,  // announced or sent more than the size limit
  out_of_memory,
};

// One piece of a download as it arrives, with the length the answer announced (Content-Length),
// if any.
using ChunkHandler = std::function<void(std::string_view piece, std::optional<std::uint64_t> announced_length)>;

// The feed document is read whole; a longer body fails the check.
inline constexpr std::size_t feed_document_limit = 1024 * 1024;
// An installer is held in memory until it is verified; a larger one fails the download. Far above
// any real installer, it keeps a host that sends without end from filling the memory.
inline constexpr std::uint64_t installer_size_limit = 512ULL * 1024 * 1024;

class Updater;

// Configures one check: the feed endpoint, the time limit and the request headers.
class UpdaterBuilder {
 public:
  explicit UpdaterBuilder(FacilitySettings settings);

  std::expected<void, SetupFailure> endpoint(std::string_view url);
  // The limit of one whole exchange, from connecting until the body has been read.
  void time_limit(std::chrono::milliseconds limit);
  std::expected<void, SetupFailure> header(std::string name, std::string value);

  std::expected<Updater, SetupFailure> build() const;

 private:
  FacilitySettings settings_;
  std::optional<std::string> endpoint_;
  std::optional<std::chrono::milliseconds> time_limit_;
  std::vector<http::Header> headers_;
};

class Updater {
 public:
  // Sends the feed request (Accept "application/json" and the configured headers) and reads the
  // answer: status 204 is no update; any other 2xx status must carry a feed document with an
  // installer for `platform_key`; an offer comes back only when its version is strictly newer
  // than `current`. The offer carries the configured headers and no time limit.
  std::expected<std::optional<UpdateOffer>, CheckError> check(const Version& current,
                                                              std::string_view platform_key) const;

  // Downloads the offer's installer into memory with the offer's headers and time limit (Accept
  // "application/octet-stream" unless the headers hold an Accept), handing each piece to
  // `on_chunk` as it arrives. The status must lie between 200 and 299. An announced length above
  // `size_limit` fails at once, before any of the body is read; a body without one fails as soon
  // as it would pass the limit.
  std::expected<std::string, DownloadFailure> download(const UpdateOffer& offer, const ChunkHandler& on_chunk,
                                                       std::uint64_t size_limit = installer_size_limit) const;

  // Checks the installer against the offer's signature and the registered public key.
  std::expected<void, SignatureFailure> verify(std::string_view installer, const UpdateOffer& offer) const;

 private:
  friend class UpdaterBuilder;
  Updater(http::Client client, std::string public_key, std::string endpoint,
          std::optional<std::chrono::milliseconds> time_limit, std::vector<http::Header> headers);

  http::Client client_;
  std::string public_key_;
  std::string endpoint_;
  std::optional<std::chrono::milliseconds> time_limit_;  // of the feed request
  std::vector<http::Header> headers_;
};

}  // namespace velmora::update
