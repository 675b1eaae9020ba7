#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>

#include "app_core.hpp"
#include "callback_guard.hpp"
#include "pixbuf.hpp"
#include "tray_internal.hpp"

namespace velmora::webview {

namespace detail {

namespace {

constexpr const char* item_id_key = "velmora-menu-item-id";
constexpr std::string_view icon_suffix = "-tray-icon";

std::string missing_item_text(std::string_view id) {
  return "The menu has no item " + std::string(id) + ".";
}

}  // namespace

MenuCore::MenuCore(std::weak_ptr<AppCore> app) : app_(std::move(app)), menu_(adopt(gtk_menu_new())) {}

std::vector<MenuCore::Entry>::iterator MenuCore::find(std::string_view id) {
  return std::ranges::find_if(entries_, [&](const Entry& entry) { return entry.item.id == id; });
}

std::expected<void, std::string> MenuCore::append(MenuItem item) {
  if (!menu_) return std::unexpected("The menu is gone.");
  if (find(item.id) != entries_.end()) {
    return std::unexpected("The menu already has an item " + item.id + ".");
  }
  GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
  g_object_set_data_full(G_OBJECT(widget), item_id_key, g_strdup(item.id.c_str()), g_free);
  g_signal_connect(widget, "activate", G_CALLBACK(&MenuCore::on_activate), this);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), widget);
  gtk_widget_show(widget);
  std::lock_guard lock(mutex_);
  entries_.push_back({std::move(item), widget});
  return {};
}

std::expected<void, std::string> MenuCore::remove(std::string_view id) {
  const auto entry = find(id);
  if (entry == entries_.end()) return std::unexpected(missing_item_text(id));
  GtkWidget* widget = entry->widget;
  {
    std::lock_guard lock(mutex_);
    entries_.erase(entry);
  }
  gtk_widget_destroy(widget);
  return {};
}

std::expected<void, std::string> MenuCore::set_text(std::string_view id, std::string text) {
  const auto entry = find(id);
  if (entry == entries_.end()) return std::unexpected(missing_item_text(id));
  gtk_menu_item_set_label(GTK_MENU_ITEM(entry->widget), text.c_str());
  std::lock_guard lock(mutex_);
  entry->item.text = std::move(text);
  return {};
}

void MenuCore::set_activate_handler(std::function<void(std::string_view id)> handler) {
  on_activate_ = std::move(handler);
}

void MenuCore::on_activate(GtkMenuItem* widget, void* data) {
  auto& menu = *static_cast<MenuCore*>(data);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), item_id_key));
  if (id == nullptr || !menu.on_activate_) return;
  guarded("tray menu", [&] { menu.on_activate_(id); });
}

void MenuCore::release() {
  {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }
  on_activate_ = nullptr;
  if (menu_) gtk_widget_destroy(menu_.get());
  menu_.reset();
}

std::vector<MenuItem> MenuCore::items() const {
  std::lock_guard lock(mutex_);
  std::vector<MenuItem> items;
  for (const auto& entry : entries_) items.push_back(entry.item);
  return items;
}

TrayIcon::TrayIcon(std::string id, GObject* indicator, std::shared_ptr<MenuCore> menu)
    : id_(std::move(id)), indicator_(indicator), menu_(std::move(menu)) {}

TrayIcon::~TrayIcon() {
  if (menu_) menu_->set_activate_handler(nullptr);
}

std::expected<std::unique_ptr<TrayIcon>, std::string> TrayIcon::create(AppCore& core,
                                                                       TrayConfig config) {
  if (std::ranges::any_of(core.trays(), [&](const auto& tray) { return tray->id() == config.id; })) {
    return std::unexpected("A tray icon " + config.id + " exists already.");
  }
  auto pixbuf = make_pixbuf(config.icon);
  if (!pixbuf) return std::unexpected("The tray icon has no usable image.");
  const auto& folder = core.tray_icon_folder();
  if (folder.empty()) return std::unexpected("The tray icon could not be stored.");
  // The indicator names its icon; the host loads it from the folder given as the theme path.
  const std::string icon_name = config.id + std::string(icon_suffix);
  const std::string icon_file = folder + "/" + icon_name + ".png";
  if (!gdk_pixbuf_save(pixbuf.get(), icon_file.c_str(), "png", nullptr, nullptr)) {
    return std::unexpected("The tray icon could not be stored.");
  }

  auto menu = config.menu.core();
  if (!menu || menu->menu() == nullptr) return std::unexpected("The tray menu is gone.");
  // Without a tray host the indicator falls back to a status icon and scans the default theme's
  // search path for its folder, reading past the end of that list when the folder is not in it.
  // Putting the folder there first keeps that scan inside the list.
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), folder.c_str());
  AppIndicator* indicator = app_indicator_new_with_path(
      config.id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
      folder.c_str());
  app_indicator_set_title(indicator, config.tooltip.c_str());
  gtk_widget_show_all(GTK_WIDGET(menu->menu()));
  app_indicator_set_menu(indicator, menu->menu());
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);

  auto app_core = core.weak_from_this();
  menu->set_activate_handler([app_core, handler = std::move(config.on_menu_event)](std::string_view id) {
    const auto owner = app_core.lock();
    if (!owner || !handler) return;
    auto app = owner->handle();
    handler(app, id);
  });
  return std::make_unique<TrayIcon>(config.id, G_OBJECT(indicator), std::move(menu));
}

}  // namespace detail

TrayMenu::TrayMenu(std::shared_ptr<detail::MenuCore> core) : core_(std::move(core)) {}

namespace {

// Runs a menu operation on the main thread and returns its outcome.
template <class Operation>
std::expected<void, std::string> on_menu(const std::shared_ptr<detail::MenuCore>& menu,
                                         Operation operation) {
  const auto app = menu ? menu->app() : nullptr;
  if (!app) return std::unexpected("The tray menu is gone.");
  return app->on_main([&] { return operation(*menu); });
}

}  // namespace

std::expected<void, std::string> TrayMenu::append(MenuItem item) {
  return on_menu(core_, [&](detail::MenuCore& menu) { return menu.append(std::move(item)); });
}

std::expected<void, std::string> TrayMenu::remove(std::string_view id) {
  return on_menu(core_, [&](detail::MenuCore& menu) { return menu.remove(id); });
}

std::expected<void, std::string> TrayMenu::set_text(std::string_view id, std::string text) {
  return on_menu(core_, [&](detail::MenuCore& menu) { return menu.set_text(id, std::move(text)); });
}

std::vector<MenuItem> TrayMenu::items() const { return core_ ? core_->items() : std::vector<MenuItem>{}; }

}  // namespace velmora::webview
