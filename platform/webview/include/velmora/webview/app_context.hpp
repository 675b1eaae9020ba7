// The application context the framework is started with: identity, the window list, the page
// policy, the permission set, the asset table and the default window icon. Built once by the
// application before AppBuilder::build and read-only afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velmora/webview/asset_table.hpp"
#include "velmora/webview/content_security_policy.hpp"

namespace velmora::webview {

struct Size {
  int width = 0;
  int height = 0;
};

// A window created when the framework starts. Defaults are the framework's own.
struct WindowConfig {
  std::string label = "main";
  // A path of the asset table, or an absolute app://localhost/ address: a window shows no other.
  std::string url = "index.html";
  std::string title = "Velmora";
  Size size{800, 600};
  std::optional<Size> min_size;
  bool visible = true;
};

// Pixels in 8-bit RGBA, row by row: width * height * 4 bytes.
struct Icon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct PackageInfo {
  std::string name;          // product name
  std::string version;       // "0.3.4"
  std::string package_name;  // "velmora-desktop"
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;  // reverse-domain; keys the single instance ("com.example.app")
  std::vector<WindowConfig> windows;
  ContentSecurityPolicy policy;
  bool global_bridge = true;  // inject window.desktopBridge into every page
};

// A capability grants framework permissions to the pages of the named windows (own origin only).
// Permission names are "<facility>:allow-<operation>", e.g. "core:event:allow-listen" admits the
// page call "core:event|listen".
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> permissions;
};

struct PermissionSet {
  std::vector<Capability> capabilities;
  // The application's own commands: admitted from the pages of the windows that any capability
  // names; every other name goes to the command handler only if listed here.
  std::vector<std::string> application_commands;
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  PermissionSet permissions;
  AssetTable assets;
  std::optional<Icon> default_window_icon;
};

}  // namespace velmora::webview
