// Addresses the web view asks the application's asset scheme for, against the real front-end
// table and page policy: only app://localhost/ is ever answered, and every page's nonce
// placeholders are filled.
#include <cctype>

#include "velmora/desktop/shell/assets.hpp"
#include "velmora/desktop/shell/config.hpp"
#include "fuzz_check.hpp"
#include "velmora/webview/asset_protocol.hpp"

using velmora::fuzz::expect;
namespace webview = velmora::webview;

namespace {

bool names_the_asset_origin(std::string_view uri) {
  constexpr std::string_view origin = "app://localhost/";
  if (uri.size() < origin.size()) return false;
  for (std::size_t index = 0; index < origin.size(); ++index) {
    if (std::tolower(static_cast<unsigned char>(uri[index])) != origin[index]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const webview::AssetTable table = velmora::desktop::embedded_asset_table();
  static const webview::ContentSecurityPolicy policy = velmora::desktop::content_security_policy();
  const auto uri = velmora::fuzz::input_text(data, size);

  const auto response = webview::serve_asset(table, policy, uri, [] { return std::string("nonce"); });
  if (response.status != 200) return 0;
  expect(names_the_asset_origin(uri), "only app://localhost/ is answered");
  expect(response.body.find(webview::script_nonce_placeholder) == std::string::npos &&
             response.body.find(webview::style_nonce_placeholder) == std::string::npos,
         "an answered page carries no placeholder");
  return 0;
}
