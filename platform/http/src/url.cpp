#include "velmora/http/url.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/src.hpp>  // Boost.URL is used header-only; this is its one compiled instance
#include <boost/url/url_view.hpp>

#include "velmora/text/utf8.hpp"

namespace velmora::http {
namespace {

struct SpecialScheme {
  std::string_view name;
  std::uint16_t default_port;
};

constexpr std::array special_schemes = {
    SpecialScheme{"http", 80}, SpecialScheme{"https", 443}, SpecialScheme{"ws", 80},
    SpecialScheme{"wss", 443}, SpecialScheme{"ftp", 21},
};

const SpecialScheme* find_special(std::string_view scheme) {
  const auto found = std::ranges::find(special_schemes, scheme, &SpecialScheme::name);
  return found == special_schemes.end() ? nullptr : &*found;
}

std::string to_lower_ascii(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
  return lower;
}

bool is_single_dot(std::string_view segment) {
  const std::string lower = to_lower_ascii(segment);
  return lower == "." || lower == "%2e";
}

bool is_double_dot(std::string_view segment) {
  const std::string lower = to_lower_ascii(segment);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Removes "." and ".." segments (also written with %2e) the way the WHATWG path parser does.
std::string remove_dot_segments(std::string_view path) {
  if (!path.starts_with('/')) return std::string(path);
  std::vector<std::string_view> segments;
  std::string_view rest = path.substr(1);
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(segment);
    }
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  std::string normal;
  for (const std::string_view segment : segments) {
    normal += '/';
    normal += segment;
  }
  return normal.empty() ? "/" : normal;
}

// Whether the byte may stand alone after "scheme:": a path's first byte ("/", a segment byte or
// the "%" of an escape).
bool may_begin_path(char byte) {
  constexpr std::string_view path_punctuation = "/%-._~!$&'()*+,;=:@";
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
         path_punctuation.find(byte) != std::string_view::npos;
}

// Empty port text means no port; more than 65535 is not a URL.
std::optional<std::optional<std::uint16_t>> read_port(std::string_view text) {
  // The empty port is made in place: returning a copy of an empty optional copies its unset value
  // bytes, which GCC 12 at -O2 reports as maybe uninitialized although they are never read.
  if (text.empty()) return std::optional<std::optional<std::uint16_t>>{std::in_place};
  unsigned long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return std::optional<std::uint16_t>{static_cast<std::uint16_t>(value)};
}

}  // namespace

std::string Url::text() const {
  std::string out = scheme + ":";
  // A path without a host that begins with "//" would read back as a host: "/." keeps it a path.
  if (!host && path.starts_with("//")) out += "/.";
  if (host) {
    out += "//";
    if (!user.empty() || password) {
      out += user;
      if (password) out += ":" + *password;
      out += '@';
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<Url> parse_url(std::string_view text) {
  // Boost.URL 1.81 miscounts the path of "scheme:" followed by a single byte that cannot begin
  // one, and asserts. Of those texts only "scheme:?" and "scheme:#" are URLs: the scheme alone
  // with an empty query or fragment.
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos && text.size() == colon + 2 && !may_begin_path(text.back())) {
    if (text.back() != '?' && text.back() != '#') return std::nullopt;
    auto url = parse_url(text.substr(0, colon + 1));
    if (url) (text.back() == '?' ? url->query : url->fragment) = "";
    return url;
  }

  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& view = *parsed;

  Url url;
  url.scheme = to_lower_ascii(view.scheme());
  const SpecialScheme* special = find_special(url.scheme);
  if (view.has_authority()) {
    url.user = std::string(view.encoded_user());
    if (view.has_password() && !view.encoded_password().empty()) url.password = std::string(view.encoded_password());
    url.host = to_lower_ascii(view.encoded_host());
    const auto port = read_port(view.port());
    if (!port) return std::nullopt;
    url.port = *port;
    if (special && url.port == special->default_port) url.port.reset();
    // After an authority the path is empty or starts with "/" ("h:12a/" is not a port).
    if (!view.encoded_path().empty() && !view.encoded_path().starts_with('/')) return std::nullopt;
  }
  if (special && (!url.host || url.host->empty())) return std::nullopt;
  url.path = remove_dot_segments(view.encoded_path());
  if (special && url.path.empty()) url.path = "/";
  if (view.has_query()) url.query = std::string(view.encoded_query());
  if (view.has_fragment()) url.fragment = std::string(view.encoded_fragment());
  return url;
}

namespace {

int hex_digit_value(char character) {
  if (character >= '0' && character <= '9') return character - '0';
  if (character >= 'A' && character <= 'F') return character - 'A' + 10;
  if (character >= 'a' && character <= 'f') return character - 'a' + 10;
  return -1;
}

// A path segment with its percent escapes decoded; none when the result is no usable file name
// part (ill-formed UTF-8, NUL, or a separator that would split it).
std::optional<std::string> decoded_file_segment(std::string_view segment) {
  std::string bytes;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%' && i + 2 < segment.size() &&
        hex_digit_value(segment[i + 1]) >= 0 && hex_digit_value(segment[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_digit_value(segment[i + 1]) * 16 + hex_digit_value(segment[i + 2]));
      i += 2;
    } else {
      bytes += segment[i];
    }
  }
  if (bytes.find_first_of(std::string_view("\0/\\", 3)) != std::string::npos) return std::nullopt;
  if (!text::is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

bool is_drive_segment(std::string_view segment) {
  return segment.size() == 2 && ((segment[0] >= 'A' && segment[0] <= 'Z') || (segment[0] >= 'a' && segment[0] <= 'z')) &&
         segment[1] == ':';
}

std::vector<std::string_view> path_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  if (path.starts_with('/')) path.remove_prefix(1);
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    segments.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

}  // namespace

std::optional<std::string> windows_file_path(const Url& url) {
  if (url.scheme != "file" || !url.user.empty() || url.password || url.port) return std::nullopt;
  const bool local = !url.host || url.host->empty() || *url.host == "localhost";
  const auto segments = path_segments(url.path);
  std::string path;
  std::size_t first = 0;
  if (local) {
    if (!is_drive_segment(segments.front())) return std::nullopt;
    path = std::string{segments.front()[0], ':'};
    first = 1;
  } else {
    path = "\\\\" + *url.host;
  }
  for (std::size_t i = first; i < segments.size(); ++i) {
    auto name = decoded_file_segment(segments[i]);
    if (!name) return std::nullopt;
    path += '\\' + *name;
  }
  if (local && path.size() == 2) path += '\\';
  return path;
}

Url with_query(Url url, std::span<const FormField> fields) {
  const std::string encoded = form_encode(fields);
  if (url.query && !url.query->empty()) {
    if (!encoded.empty()) *url.query += "&" + encoded;
  } else {
    url.query = encoded;
  }
  return url;
}

}  // namespace velmora::http
