// The release feed document and the offer a check hands on. The document is a JSON object with
// the release `version` (or `name`), optional `notes` and `pub_date`, and the installer either in
// `platforms` under a platform key or, without `platforms`, in the document's own `url` and
// `signature`.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/http/client.hpp"
#include "velmora/http/url.hpp"
#include "velmora/update/publication_time.hpp"
#include "velmora/update/version.hpp"

namespace velmora::update {

// The platform key of the desktop application's installer.
inline constexpr std::string_view windows_x86_64 = "windows-x86_64";

// A release as the feed describes it, for one platform.
struct FeedRelease {
  Version version;  // leading "v" characters removed
  std::optional<std::string> notes{};
  std::optional<PublicationTime> publication_time{};
  http::Url download_url;
  std::string signature;  // base64 of a minisign signature file
};

// Why a document was refused; the check shows one sentence for all of them.
enum class FeedDocumentFailure {
  not_json,             // not one JSON object
  bad_version,          // `version` missing, not a string or not a semantic version
  bad_field,            // `notes`, `platforms`, an entry, `url` or `signature` of the wrong type
  bad_publication_time, // `pub_date` not an RFC 3339 date-time
  missing_installer,    // no entry for the platform key, or no `url` or `signature`
  bad_download_url,     // `url` is not an absolute URL
};

// Reads the document and picks the installer of `platform_key`.
std::expected<FeedRelease, FeedDocumentFailure> read_feed_document(std::string_view body,
                                                                  std::string_view platform_key);

// The offered release as the update facility hands it over: what a check found newer than the
// installed version, and what the download of its installer needs.
struct UpdateOffer {
  Version version;
  http::Url download_url;
  std::string signature;
  std::vector<http::Header> headers{};  // sent with the download
  std::optional<std::chrono::milliseconds> time_limit{};  // of the whole download; none: no limit
  std::optional<std::string> notes{};
  std::optional<PublicationTime> publication_time{};
};

}  // namespace velmora::update
