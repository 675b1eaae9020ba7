/*
 * Builds the Content-Security-Policy text for a page. extend_policy adds the page's nonces and
 * hashes to its own copy of a policy, and render_policy joins the directives into one line.
 */
#include "velmora/webview/content_security_policy.hpp"

#include <algorithm>
#include <array>

#include <sodium.h>

namespace velmora::webview {

namespace {

constexpr std::size_t nonce_bytes = 16;

void append_sources(ContentSecurityPolicy& policy, std::string_view name,
                    const std::vector<std::string>& sources) {
  // An empty script-src or style-src would block everything of its kind, so a directive is not
  // added without sources.
  if (sources.empty()) return;
  auto directive = std::ranges::find(policy, name, &CspDirective::name);
  if (directive == policy.end()) {
    policy.push_back(CspDirective{std::string(name), {}});
    // push_back may move the elements, which makes the iterator from the search unusable.
    directive = std::prev(policy.end());
  }
  directive->sources.insert(directive->sources.end(), sources.begin(), sources.end());
}

std::vector<std::string> nonce_sources(const std::vector<std::string>& nonces) {
  std::vector<std::string> sources;
  for (const auto& nonce : nonces) sources.push_back("'nonce-" + nonce + "'");
  return sources;
}

}  // namespace

std::string render_policy(const ContentSecurityPolicy& policy) {
  std::string line;
  for (const auto& directive : policy) {
    if (!line.empty()) line += "; ";
    line += directive.name;
    // A script-src with 'self' and an img-src with * render as: script-src 'self'; img-src *
    for (const auto& source : directive.sources) line += " " + source;
  }
  return line;
}

std::string random_nonce() {
  std::array<unsigned char, nonce_bytes> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  // 16 random bytes encode to 24 characters plus the closing NUL.
  std::array<char, sodium_base64_ENCODED_LEN(nonce_bytes, sodium_base64_VARIANT_ORIGINAL)> text{};
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  return std::string(text.data());
}

// Taking the policy by value leaves the caller's unchanged, so nonces do not pile up from page to
// page.
ContentSecurityPolicy extend_policy(ContentSecurityPolicy policy, const PageSources& sources) {
  auto script = nonce_sources(sources.script_nonces);
  script.insert(script.end(), sources.script_hashes.begin(), sources.script_hashes.end());
  append_sources(policy, "script-src", script);
  append_sources(policy, "style-src", nonce_sources(sources.style_nonces));
  return policy;
}

}  // namespace velmora::webview
