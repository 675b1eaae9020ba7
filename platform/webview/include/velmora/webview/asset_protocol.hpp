// Answers requests of the window for app://localhost/<path> from the embedded asset table, adding
// the page policy to every HTML page. Called by the web view's scheme handler; pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "velmora/webview/asset_table.hpp"
#include "velmora/webview/content_security_policy.hpp"

namespace velmora::webview {

inline constexpr std::string_view asset_scheme = "app";
inline constexpr std::string_view asset_host = "localhost";

// True for an address on the application's own origin, app://localhost/ (scheme and host in any
// case, no port, no user); the only pages a window shows and the only ones given the bridge.
bool is_app_address(std::string_view uri);

struct AssetResponse {
  int status = 404;  // 200 or 404
  std::string content_type;
  std::optional<std::string> content_security_policy;  // only on pages
  std::string body;
};

// `uri` is the whole request address ("app://localhost/index.html?x"); query and fragment are
// ignored, another scheme or host, an absent path or an entry that fails to decompress answer 404.
AssetResponse serve_asset(const AssetTable& table, const ContentSecurityPolicy& policy,
                          std::string_view uri, const NonceSource& nonce = random_nonce);

}  // namespace velmora::webview
