#include "velmora/desktop/oauth/callback_page.hpp"

#include "encoding.hpp"
#include "velmora/webview/asset_table.hpp"
#include "velmora_desktop_ui_assets.hpp"

namespace velmora::desktop {
namespace {

// Generated from desktop/ui/oauth-callback.html: callback_template_text.
#include "callback_page_template.inc"

constexpr std::string_view success_title = "Back to your files.";
constexpr std::string_view success_message = "Return to Ferrowind Mount to finish connecting your server.";
constexpr std::string_view failure_title = "Sign-in cancelled.";
constexpr std::string_view failure_message =
    "Access wasn\u2019t approved. Return to Ferrowind Mount whenever you\u2019re ready to try again.";

// The stylesheets in the order the main window links them.
constexpr std::string_view stylesheet_paths[] = {"/theme/panel.css", "/app.css", "/fonts.css"};
constexpr std::string_view body_font_path = "/assets/Inter.woff2";
constexpr std::string_view heading_font_path = "/assets/PlusJakartaSans.ttf";
constexpr std::string_view logo_path = "/assets/ferrowind.svg";

constexpr std::string_view callback_policy_start =
    "default-src 'none'; img-src data:; font-src data:; style-src 'unsafe-inline'; script-src ";
constexpr std::string_view callback_policy_end = "; base-uri 'none'; frame-ancestors 'none'; form-action 'none'";

// The bytes of a front-end file; empty when the table lacks it (the build guarantees it does not).
std::string front_end_file(const webview::AssetTable& table, std::string_view path) {
  const auto* asset = table.find(path);
  if (asset == nullptr) return {};
  return webview::decompress_asset(*asset).value_or(std::string());
}

std::string data_address(std::string_view media_type, std::string_view bytes) {
  return "data:" + std::string(media_type) + ";base64," + standard_base64(bytes);
}

// Every occurrence of `from` replaced, left to right; what a replacement inserted is not searched
// again. Works in place, so that a text with room reserved for what it grows by is never copied
// whole: a large page costs one allocation, not one per placeholder.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto found = text.find(from); found != std::string::npos; found = text.find(from, found + to.size())) {
    text.replace(found, from.size(), to);
  }
}

// The three stylesheets joined by line feeds, with the fonts inlined as data addresses.
std::string inlined_styles(const webview::AssetTable& table) {
  std::string sheets[std::size(stylesheet_paths)];
  for (std::size_t index = 0; index < std::size(stylesheet_paths); ++index) {
    sheets[index] = front_end_file(table, stylesheet_paths[index]);
  }
  const std::string body_font = data_address("font/woff2", front_end_file(table, body_font_path));
  const std::string heading_font = data_address("font/ttf", front_end_file(table, heading_font_path));

  std::string styles;
  styles.reserve(sheets[0].size() + sheets[1].size() + sheets[2].size() + body_font.size() + heading_font.size());
  for (const auto& sheet : sheets) {
    if (!styles.empty()) styles += '\n';
    styles += sheet;
  }
  replace_all(styles, "assets/Inter.woff2", body_font);
  replace_all(styles, "assets/PlusJakartaSans.ttf", heading_font);
  return styles;
}

}  // namespace

std::string_view callback_page_template() { return callback_template_text; }

std::string render_callback_page(bool success) {
  const auto table = generated::ui_asset_table();
  const std::string styles = inlined_styles(table);
  const std::string logo = data_address("image/svg+xml", front_end_file(table, logo_path));
  const std::string_view title = success ? success_title : failure_title;
  const std::string_view message = success ? success_message : failure_message;

  std::string page;
  page.reserve(callback_template_text.size() + styles.size() + logo.size() + title.size() + message.size());
  page = callback_template_text;
  replace_all(page, "{{styles}}", styles);
  replace_all(page, "{{logo}}", logo);
  replace_all(page, "{{title}}", title);
  replace_all(page, "{{message}}", message);
  return page;
}

std::string callback_csp() {
  return std::string(callback_policy_start) + webview::script_hash_source(callback_script) +
         std::string(callback_policy_end);
}

}  // namespace velmora::desktop
