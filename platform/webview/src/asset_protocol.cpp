#include "velmora/webview/asset_protocol.hpp"

#include <cctype>

namespace velmora::webview {

namespace {

constexpr std::string_view page_suffix = ".html";

int hex_value(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

std::string origin_text() { return std::string(asset_scheme) + "://" + std::string(asset_host); }

// The decoded path of an app://localhost/ address, or nothing for any other address.
std::optional<std::string> asset_path(std::string_view uri) {
  if (!is_app_address(uri)) return std::nullopt;
  auto raw = uri.substr(origin_text().size());
  raw = raw.substr(0, raw.find_first_of("?#"));

  std::string path;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // A percent sign without two hex digits behind it is kept as it stands. Decoding runs once, so
    // %2541 becomes %41 and not A.
    if (raw[i] == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 &&
        hex_value(raw[i + 2]) >= 0) {
      path += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
      i += 2;
    } else {
      path += raw[i];
    }
  }
  return path;
}

// Replaces each occurrence of `placeholder` by a fresh nonce and returns the nonces used.
std::vector<std::string> fill_placeholders(std::string& page, std::string_view placeholder,
                                           const NonceSource& nonce) {
  std::vector<std::string> used;
  for (auto at = page.find(placeholder); at != std::string::npos;
       at = page.find(placeholder, at)) {
    used.push_back(nonce());
    page.replace(at, placeholder.size(), used.back());
    // Stepping over the inserted nonce keeps it out of the search, so the loop ends whatever the
    // nonce holds.
    at += used.back().size();
  }
  return used;
}

}  // namespace

bool is_app_address(std::string_view uri) {
  const std::string origin = origin_text();
  if (uri.size() <= origin.size() || uri[origin.size()] != '/') return false;
  for (std::size_t i = 0; i < origin.size(); ++i) {
    // Only the address is lowered, so the origin itself has to be lower case. The cast matters
    // because std::tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(uri[i])) != origin[i]) return false;
  }
  return true;
}

AssetResponse serve_asset(const AssetTable& table, const ContentSecurityPolicy& policy,
                          std::string_view uri, const NonceSource& nonce) {
  const auto path = asset_path(uri);
  if (!path) return {};
  const auto* entry = table.find(*path);
  if (entry == nullptr) return {};
  auto body = decompress_asset(*entry);
  if (!body) return {};

  AssetResponse response{200, std::string(content_type_of(entry->kind)), std::nullopt, {}};
  if (path->ends_with(page_suffix)) {
    PageSources sources;
    sources.script_nonces = fill_placeholders(*body, script_nonce_placeholder, nonce);
    sources.style_nonces = fill_placeholders(*body, style_nonce_placeholder, nonce);
    sources.script_hashes = table.global_script_hashes;
    if (auto page = table.page_script_hashes.find(*path); page != table.page_script_hashes.end()) {
      sources.script_hashes.insert(sources.script_hashes.end(), page->second.begin(),
                                   page->second.end());
    }
    response.content_security_policy = render_policy(extend_policy(policy, sources));
  }
  response.body = std::move(*body);
  return response;
}

}  // namespace velmora::webview
