#include "pixbuf.hpp"

namespace velmora::webview::detail {

namespace {
constexpr int bytes_per_pixel = 4;
}

GObjectPtr<GdkPixbuf> make_pixbuf(const Icon& icon) {
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * bytes_per_pixel) {
    return nullptr;
  }
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                         icon.width, icon.height,
                                                         icon.width * bytes_per_pixel));
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace velmora::webview::detail
