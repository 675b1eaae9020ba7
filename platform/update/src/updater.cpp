#include "velmora/update/updater.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "velmora/http/url.hpp"

namespace velmora::update {
namespace {

constexpr std::string_view accept_header = "Accept";
constexpr std::string_view feed_media_type = "application/json";
constexpr std::string_view installer_media_type = "application/octet-stream";
constexpr int no_content = 204;

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::ranges::equal(a, b, {}, lower, lower);
}

// RFC 9110 token characters.
bool is_token_character(char c) {
  constexpr std::string_view symbols = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         symbols.find(c) != std::string_view::npos;
}

bool is_header_name(std::string_view name) { return !name.empty() && std::ranges::all_of(name, is_token_character); }

bool is_header_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool has_header(const std::vector<http::Header>& headers, std::string_view name) {
  return std::ranges::any_of(headers, [&](const http::Header& header) { return equal_ignoring_case(header.name, name); });
}

bool is_success(int status) { return status >= 200 && status <= 299; }

CheckFailure check_failure_of(http::Failure failure) {
  switch (failure) {
    case http::Failure::connect_failed:
    case http::Failure::setup_failed:
      return CheckFailure::connect_failed;
    case http::Failure::timed_out:
      return CheckFailure::timed_out;
    case http::Failure::body_too_large:
      return CheckFailure::too_large;
    case http::Failure::transfer_failed:
      break;
  }
  return CheckFailure::transfer_failed;
}

DownloadFailure download_failure_of(http::Failure failure) {
  switch (failure) {
    case http::Failure::connect_failed:
    case http::Failure::setup_failed:
      return DownloadFailure::connect_failed;
    case http::Failure::timed_out:
      return DownloadFailure::timed_out;
    case http::Failure::body_too_large:
      return DownloadFailure::too_large;
    case http::Failure::transfer_failed:
      break;
  }
  return DownloadFailure::transfer_failed;
}

}  // namespace

UpdaterBuilder::UpdaterBuilder(FacilitySettings settings) : settings_(std::move(settings)) {}

std::expected<void, SetupFailure> UpdaterBuilder::endpoint(std::string_view url) {
  const auto parsed = http::parse_url(url);
  if (!parsed || parsed->scheme != "https") return std::unexpected(SetupFailure::endpoint_refused);
  endpoint_ = parsed->text();
  return {};
}

void UpdaterBuilder::time_limit(std::chrono::milliseconds limit) { time_limit_ = limit; }

std::expected<void, SetupFailure> UpdaterBuilder::header(std::string name, std::string value) {
  if (!is_header_name(name) || !is_header_value(value)) return std::unexpected(SetupFailure::header_refused);
  headers_.push_back({std::move(name), std::move(value)});
  return {};
}

std::expected<Updater, SetupFailure> UpdaterBuilder::build() const {
  if (!endpoint_) return std::unexpected(SetupFailure::build_failed);
  // The client itself has no limit: the feed request carries the check's, a download the offer's.
  auto client = http::Client::create({
      .time_limit = std::nullopt,
      .user_agent = {},
      .roots = http::CertificateRoots::system,
      .extra_ca_file = settings_.extra_ca_file,
  });
  if (!client) return std::unexpected(SetupFailure::build_failed);
  return Updater(std::move(*client), settings_.public_key, *endpoint_, time_limit_, headers_);
}

Updater::Updater(http::Client client, std::string public_key, std::string endpoint,
                 std::optional<std::chrono::milliseconds> time_limit, std::vector<http::Header> headers)
    : client_(std::move(client)),
      public_key_(std::move(public_key)),
      endpoint_(std::move(endpoint)),
      time_limit_(time_limit),
      headers_(std::move(headers)) {}

std::expected<std::optional<UpdateOffer>, CheckError> Updater::check(const Version& current,
                                                                     std::string_view platform_key) const {
  http::Request request{.method = http::Method::get, .url = endpoint_, .headers = headers_, .form = {},
                        .time_limit = time_limit_};
  if (!has_header(request.headers, accept_header)) {
    request.headers.push_back({std::string(accept_header), std::string(feed_media_type)});
  }
  auto response = client_.send(request);
  if (!response) return std::unexpected(CheckError{check_failure_of(response.error())});
  const int status = response->status();
  if (!is_success(status)) return std::unexpected(CheckError{CheckFailure::bad_status, std::nullopt, status});
  if (status == no_content) return std::nullopt;

  const auto body = response->read_all(feed_document_limit);
  if (!body) return std::unexpected(CheckError{check_failure_of(body.error())});
  auto release = read_feed_document(*body, platform_key);
  if (!release) return std::unexpected(CheckError{CheckFailure::bad_document, release.error()});

  if (compare_versions(release->version, current) <= 0) return std::nullopt;
  return UpdateOffer{
      .version = std::move(release->version),
      .download_url = std::move(release->download_url),
      .signature = std::move(release->signature),
      .headers = headers_,
      .time_limit = std::nullopt,
      .notes = std::move(release->notes),
      .publication_time = release->publication_time,
  };
}

std::expected<std::string, DownloadFailure> Updater::download(const UpdateOffer& offer, const ChunkHandler& on_chunk,
                                                              std::uint64_t size_limit) const {
  http::Request request{.method = http::Method::get, .url = offer.download_url.text(), .headers = offer.headers,
                        .form = {}, .time_limit = offer.time_limit};
  if (!has_header(request.headers, accept_header)) {
    request.headers.push_back({std::string(accept_header), std::string(installer_media_type)});
  }
  auto response = client_.send(request);
  if (!response) return std::unexpected(download_failure_of(response.error()));
  if (!is_success(response->status())) return std::unexpected(DownloadFailure::bad_status);

  const auto announced = response->content_length();
  if (announced && *announced > size_limit) return std::unexpected(DownloadFailure::too_large);
  std::string installer;
  bool out_of_memory = false;
  try {
    if (announced) installer.reserve(static_cast<std::size_t>(*announced));
  } catch (const std::bad_alloc&) {
    // Growing as the pieces arrive is tried instead.
  }
  const auto on_piece = [&](std::string_view piece) {
    try {
      installer.append(piece);
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
      return false;
    } catch (const std::length_error&) {
      out_of_memory = true;
      return false;
    }
    if (on_chunk) on_chunk(piece, announced);
    return true;
  };
  const auto end = response->read_body(on_piece, size_limit);
  if (out_of_memory) return std::unexpected(DownloadFailure::out_of_memory);
  if (!end) return std::unexpected(download_failure_of(end.error()));
  return installer;
}

std::expected<void, SignatureFailure> Updater::verify(std::string_view installer, const UpdateOffer& offer) const {
  const auto key = decode_public_key(public_key_);
  if (!key) return std::unexpected(key.error());
  return verify_file(installer, offer.signature, *key);
}

}  // namespace velmora::update
