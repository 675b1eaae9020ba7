// The page policy: the configured Content-Security-Policy directives, extended per page with fresh
// nonces and script hashes. Used by the asset protocol when it answers an HTML page.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::webview {

struct CspDirective {
  std::string name;                  // "script-src"
  std::vector<std::string> sources;  // {"'self'"}
};
using ContentSecurityPolicy = std::vector<CspDirective>;

// The bridge's two IPC endpoints for connect-src (its own scheme and the http address form).
inline constexpr std::string_view bridge_connect_sources = "ipc: http://ipc.localhost";

// Placeholders a page may carry; each occurrence is replaced by its own fresh nonce when served.
inline constexpr std::string_view script_nonce_placeholder = "__VELMORA_SCRIPT_NONCE__";
inline constexpr std::string_view style_nonce_placeholder = "__VELMORA_STYLE_NONCE__";

// "name src src; name src; ..." with the directives in the given order.
std::string render_policy(const ContentSecurityPolicy& policy);

// A fresh random nonce value (base64 of 16 random bytes).
std::string random_nonce();
using NonceSource = std::function<std::string()>;

// What a page's policy gets added: after "'self'", the nonces and then the hashes.
struct PageSources {
  std::vector<std::string> script_nonces;  // bare values, without "'nonce-...'"
  std::vector<std::string> style_nonces;
  std::vector<std::string> script_hashes;  // "'sha256-...'"
};
ContentSecurityPolicy extend_policy(ContentSecurityPolicy policy, const PageSources& sources);

}  // namespace velmora::webview
