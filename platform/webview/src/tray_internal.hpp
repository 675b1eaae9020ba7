// The menu behind TrayMenu handles and the tray icon that shows it (an Ayatana AppIndicator whose
// menu is exported over com.canonical.dbusmenu). Widgets live on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "gobject_ptr.hpp"
#include "velmora/webview/tray.hpp"

namespace velmora::webview::detail {

class AppCore;

class MenuCore {
 public:
  explicit MenuCore(std::weak_ptr<AppCore> app);

  // Main thread.
  std::expected<void, std::string> append(MenuItem item);
  std::expected<void, std::string> remove(std::string_view id);
  std::expected<void, std::string> set_text(std::string_view id, std::string text);
  GtkMenu* menu() const { return GTK_MENU(menu_.get()); }
  void set_activate_handler(std::function<void(std::string_view id)> handler);
  void release();  // destroys the widgets when the loop ends

  // Any thread.
  std::vector<MenuItem> items() const;
  std::shared_ptr<AppCore> app() const { return app_.lock(); }

 private:
  struct Entry {
    MenuItem item;
    GtkWidget* widget;
  };
  static void on_activate(GtkMenuItem* widget, void* data);
  std::vector<Entry>::iterator find(std::string_view id);

  std::weak_ptr<AppCore> app_;
  GObjectPtr<GtkWidget> menu_;
  std::function<void(std::string_view id)> on_activate_;
  mutable std::mutex mutex_;  // guards entries_ for items() from other threads
  std::vector<Entry> entries_;
};

class TrayIcon {
 public:
  static std::expected<std::unique_ptr<TrayIcon>, std::string> create(AppCore& core,
                                                                      TrayConfig config);
  TrayIcon(std::string id, GObject* indicator, std::shared_ptr<MenuCore> menu);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;
  const std::string& id() const { return id_; }

 private:
  std::string id_;
  GObjectPtr<GObject> indicator_;
  std::shared_ptr<MenuCore> menu_;
};

}  // namespace velmora::webview::detail
