// Parsing, normalising and building absolute URLs. Callers compare origins, paths and the
// presence of a query or fragment on the parsed form (sign-in address checks, the update trust
// rule) and build addresses with query parameters (authorization address, update feed).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "velmora/http/form.hpp"

namespace velmora::http {

// An absolute URL in normalised form: scheme and host in lower case, a port equal to the
// scheme's default removed, dot segments removed from the path, an empty path of http and https
// written as "/". A query or fragment that is present but empty ("?" or "#" alone) is an empty
// text, told apart from an absent one. Components keep their percent escapes as written. The
// written form reads back as the same URL: a path without a host that begins with "//" is
// written after "/." ("a:/..//b" has the path "//b" and is written "a:/.//b"), never as a host.
struct Url {
  std::string scheme{};
  std::string user{};
  std::optional<std::string> password{};
  std::optional<std::string> host{};  // absent without an authority; an IPv6 address keeps its brackets
  std::optional<std::uint16_t> port{};
  std::string path{};
  std::optional<std::string> query{};     // without the "?"
  std::optional<std::string> fragment{};  // without the "#"

  // The URL written out again.
  std::string text() const;

  bool operator==(const Url&) const = default;
};

// Parses an absolute URL; nothing when the text is not one (characters outside the URL syntax,
// a port above 65535, an http or https URL without a host).
std::optional<Url> parse_url(std::string_view text);

// The Windows path a file URL names: without a host or with the host "localhost" a drive path
// (file:///C:/a%20b gives C:\a b, file:///C: gives C:\), with another host a network path
// (file://server/share/x gives \\server\share\x). Nothing for another scheme, a user or port,
// a local path without a drive letter, or a segment that does not decode to UTF-8 text free of
// NUL and separators.
std::optional<std::string> windows_file_path(const Url& url);

// Appends the fields, form-encoded, to the URL's query ("&" after an existing non-empty query).
Url with_query(Url url, std::span<const FormField> fields);

}  // namespace velmora::http
