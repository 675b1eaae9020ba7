/*
 * Assembles the context the webview framework is started with: names and version, the main window,
 * the content policy, the permissions and the assets. `app_context` supplies the embedded assets,
 * while `build_app_context` takes the asset table as a parameter and adds the same configuration
 * to whichever table it gets.
 */
#include "velmora/desktop/shell/config.hpp"

#include <algorithm>
#include <utility>

#include "velmora/desktop/build_settings.hpp"
#include "velmora/desktop/shell/assets.hpp"
#include "velmora/desktop/shell/commands.hpp"
#include "velmora/desktop/state/desktop_state.hpp"

namespace velmora::desktop {
namespace {

constexpr webview::Size main_window_size{880, 740};
constexpr webview::Size main_window_minimum_size{720, 620};
constexpr std::string_view main_window_url = "index.html";

webview::WindowConfig main_window() {
  webview::WindowConfig window;
  window.label = main_window_label;
  window.url = main_window_url;
  window.title = product_name;
  window.size = main_window_size;
  window.min_size = main_window_minimum_size;
  // Created hidden, so that a start with `--background` or a link can leave it that way; showing
  // it is a separate step.
  window.visible = false;
  return window;
}

// Capability `main`: the event facility's listen and unlisten for the pages of window `main`.
// The application's twenty commands are admitted from that window; every other framework
// facility is refused to the page.
webview::PermissionSet permission_set() {
  webview::PermissionSet permissions;
  permissions.capabilities.push_back({std::string(main_window_label),
                                      {std::string(main_window_label)},
                                      {"core:event:allow-listen", "core:event:allow-unlisten"}});
  // Taken from the command table, so the admitted names cannot drift from the commands that can be
  // dispatched.
  for (const auto& command : command_specs()) {
    permissions.application_commands.emplace_back(command.name);
  }
  return permissions;
}

}  // namespace

// `base-uri` and `form-action` do not fall back to `default-src` and therefore need their own
// entries. `connect-src` takes the framework's bridge sources, which the page needs to send its
// commands.
webview::ContentSecurityPolicy content_security_policy() {
  return {
      {"default-src", {"'self'"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'"}},
      {"img-src", {"'self'", "asset:"}},
      {"font-src", {"'self'", "data:"}},
      {"connect-src", {std::string(webview::bridge_connect_sources)}},
      {"object-src", {"'none'"}},
      {"frame-src", {"'none'"}},
      {"base-uri", {"'none'"}},
      {"form-action", {"'none'"}},
  };
}

webview::AppContext build_app_context(webview::AssetTable assets) {
  webview::AppContext context;
  context.config.product_name = product_name;
  context.config.version = product_version;
  context.config.identifier = application_identifier;
  context.config.windows.push_back(main_window());
  context.config.policy = content_security_policy();
  context.config.global_bridge = true;
  context.package = {std::string(product_name), std::string(product_version), std::string(package_name)};
  context.permissions = permission_set();
  // The table is moved in, so the caller's argument is used up.
  context.assets = std::move(assets);
  context.default_window_icon = default_window_icon();
  return context;
}

webview::AppContext app_context() { return build_app_context(embedded_asset_table()); }

}  // namespace velmora::desktop
