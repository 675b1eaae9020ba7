// Owning pointers for GLib-family objects: GObject references and g_free'd memory.
#pragma once

#include <memory>

#include <glib-object.h>

namespace velmora::webview::detail {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes over a reference the caller already owns (a floating one is sunk).
template <class T>
GObjectPtr<T> adopt(T* object) {
  if (object != nullptr && g_object_is_floating(object)) g_object_ref_sink(object);
  return GObjectPtr<T>(object);
}
// Adds a reference of our own.
template <class T>
GObjectPtr<T> retain(T* object) {
  if (object != nullptr) g_object_ref(object);
  return GObjectPtr<T>(object);
}

struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

struct GErrorFree {
  void operator()(GError* error) const {
    if (error != nullptr) g_error_free(error);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

}  // namespace velmora::webview::detail
