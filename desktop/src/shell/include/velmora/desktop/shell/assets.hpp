// The front-end files of desktop/ui embedded at build time (Brotli-compressed, with the script
// hash lists of the page policy) and the 16 x 16 default window icon rendered at build time from
// the application icon. Read by the application configuration.
#pragma once

#include <cstddef>

#include "velmora/webview/app_context.hpp"
#include "velmora/webview/asset_table.hpp"

namespace velmora::desktop {

inline constexpr int window_icon_side = 16;

// The fifteen front-end files, looked up by path ("/index.html").
webview::AssetTable embedded_asset_table();

// 16 x 16 pixels, 8-bit RGBA.
webview::Icon default_window_icon();

}  // namespace velmora::desktop
