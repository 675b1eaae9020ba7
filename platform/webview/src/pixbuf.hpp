// Turns an RGBA Icon into a GdkPixbuf for window and tray icons.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "gobject_ptr.hpp"
#include "velmora/webview/app_context.hpp"

namespace velmora::webview::detail {

// Nothing when the icon is empty or its pixel count does not match its size.
GObjectPtr<GdkPixbuf> make_pixbuf(const Icon& icon);

}  // namespace velmora::webview::detail
