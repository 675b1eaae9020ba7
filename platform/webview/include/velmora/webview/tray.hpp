// The tray icon and its menu of id-keyed items. The menu is made first (other modules keep it to
// append, remove and relabel items), then the icon with it. Every operation may be called from any
// thread: off the main thread it is carried out there and waited for.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <expected>

#include "velmora/webview/app_context.hpp"

namespace velmora::webview {

class App;

struct MenuItem {
  std::string id;
  std::string text;
};

namespace detail {
class MenuCore;
}

// A shared handle to one menu; copies refer to the same menu.
class TrayMenu {
 public:
  explicit TrayMenu(std::shared_ptr<detail::MenuCore> core);

  std::expected<void, std::string> append(MenuItem item);  // at the end; ids must be unique
  std::expected<void, std::string> remove(std::string_view id);
  std::expected<void, std::string> set_text(std::string_view id, std::string text);
  std::vector<MenuItem> items() const;

  const std::shared_ptr<detail::MenuCore>& core() const { return core_; }

 private:
  std::shared_ptr<detail::MenuCore> core_;
};

// Called on the main thread with the clicked item's id.
using MenuEventHandler = std::function<void(App& app, std::string_view item_id)>;

struct TrayConfig {
  std::string id;       // "velmora"
  std::string tooltip;  // shown as the item's title
  Icon icon;
  TrayMenu menu;
  // The status item offers no primary action of its own, so hosts open the menu on a left click
  // as on a right click.
  MenuEventHandler on_menu_event;
};

}  // namespace velmora::webview
