// One configured window: a GTK toplevel holding a web view with the bridge script and message
// handler, loading its page from the asset scheme. Lives on the main thread, owned by AppCore.
#pragma once

#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "gobject_ptr.hpp"
#include "velmora/webview/app_context.hpp"

namespace velmora::webview::detail {

class AppCore;

class WebWindow {
 public:
  WebWindow(AppCore& core, const WindowConfig& config, WebKitWebContext* context,
            bool controlled_by_automation);
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  const std::string& label() const { return label_; }
  WebKitWebView* view() const { return view_; }

  void show();
  void hide();
  void unminimize();
  void focus();
  void evaluate(const std::string& script);

 private:
  static int on_delete(GtkWidget* widget, GdkEvent* event, void* data);
  static void on_destroy(GtkWidget* widget, void* data);
  static int on_message(WebKitUserContentManager* manager, JSCValue* message,
                        WebKitScriptMessageReply* reply, void* data);

  AppCore& core_;
  std::string label_;
  std::string url_;
  GObjectPtr<WebKitUserContentManager> content_;
  GtkWidget* window_ = nullptr;  // owned by GTK's toplevel list until destroyed
  WebKitWebView* view_ = nullptr;
  bool destroyed_ = false;
};

// Registers app://localhost/ on the web context, answered from the core's asset table.
void register_asset_scheme(WebKitWebContext* context, AppCore& core);

}  // namespace velmora::webview::detail
