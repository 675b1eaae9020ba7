// Tray host stand-in for tests on a private session bus.
//   status_notifier_watcher serve            own org.kde.StatusNotifierWatcher; print "ready" once
//                                            owned; run until SIGTERM or SIGINT
//   status_notifier_watcher status [secs]    print the first registered item as JSON: title, icon
//                                            name, icon folder and its menu items (waits for an
//                                            item to register, up to secs, default 10)
//   status_notifier_watcher click LABEL [secs]  send "clicked" to the menu item with that label
//   status_notifier_watcher watch            print a line, the signal's name, whenever an item
//                                            registers or goes, or a menu changes its layout or an
//                                            item's properties; run until SIGTERM or SIGINT
#include <gio/gio.h>
#include <glib-unix.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr const char* watcher_interface = "org.kde.StatusNotifierWatcher";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* menu_interface = "com.canonical.dbusmenu";
constexpr const char* default_item_path = "/StatusNotifierItem";
constexpr int default_wait_seconds = 10;
constexpr int call_timeout_ms = 5000;

constexpr const char* watcher_xml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using Owned = std::unique_ptr<T, GObjectUnref>;
struct VariantUnref {
  void operator()(GVariant* value) const {
    if (value != nullptr) g_variant_unref(value);
  }
};
using OwnedVariant = std::unique_ptr<GVariant, VariantUnref>;

void fail(const std::string& text) {
  std::cerr << "status_notifier_watcher: " << text << std::endl;
  std::exit(1);
}

// ---- serve -----------------------------------------------------------------------------------

struct Watcher {
  GDBusConnection* bus = nullptr;
  std::vector<std::string> items;  // "bus-name/object/path"
  std::vector<unsigned> name_watches;
  GMainLoop* loop = nullptr;
};

GVariant* items_variant(const Watcher& watcher) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (const auto& item : watcher.items) g_variant_builder_add(&builder, "s", item.c_str());
  return g_variant_builder_end(&builder);
}

void emit(Watcher& watcher, const char* signal, GVariant* arguments) {
  g_dbus_connection_emit_signal(watcher.bus, nullptr, watcher_path, watcher_interface, signal,
                                arguments, nullptr);
}

void on_method(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto& watcher = *static_cast<Watcher*>(data);
  const char* service = nullptr;
  g_variant_get(parameters, "(&s)", &service);
  if (g_strcmp0(method, "RegisterStatusNotifierHost") == 0) {
    emit(watcher, "StatusNotifierHostRegistered", nullptr);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  // An item names either its object path (on the sender's connection) or its bus name.
  const std::string item = service[0] == '/' ? std::string(sender) + service
                                             : std::string(service) + default_item_path;
  watcher.items.push_back(item);
  const std::string owner = service[0] == '/' ? sender : service;
  auto vanished = +[](GDBusConnection*, const char* name, gpointer watcher_data) {
    auto& owner_watcher = *static_cast<Watcher*>(watcher_data);
    std::erase_if(owner_watcher.items, [&](const std::string& registered) {
      if (!registered.starts_with(std::string(name) + "/")) return false;
      emit(owner_watcher, "StatusNotifierItemUnregistered",
           g_variant_new("(s)", registered.c_str()));
      return true;
    });
  };
  watcher.name_watches.push_back(g_bus_watch_name_on_connection(
      watcher.bus, owner.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr, vanished, &watcher,
      nullptr));
  emit(watcher, "StatusNotifierItemRegistered", g_variant_new("(s)", item.c_str()));
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                      GError**, gpointer data) {
  const auto& watcher = *static_cast<Watcher*>(data);
  if (g_strcmp0(name, "RegisteredStatusNotifierItems") == 0) return items_variant(watcher);
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  return g_variant_new_int32(0);
}

int serve() {
  Watcher watcher;
  GError* error = nullptr;
  watcher.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (watcher.bus == nullptr) fail("no session bus");
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(watcher_xml, &error);
  static const GDBusInterfaceVTable vtable{on_method, on_property, nullptr, {}};
  if (g_dbus_connection_register_object(watcher.bus, watcher_path, node->interfaces[0], &vtable,
                                        &watcher, nullptr, &error) == 0) {
    fail("cannot export the watcher");
  }
  watcher.loop = g_main_loop_new(nullptr, FALSE);
  auto acquired = +[](GDBusConnection*, const char*, gpointer) {
    std::cout << "ready" << std::endl;
  };
  auto lost = +[](GDBusConnection*, const char*, gpointer) { fail("the watcher name is taken"); };
  g_bus_own_name_on_connection(watcher.bus, watcher_name, G_BUS_NAME_OWNER_FLAGS_NONE, acquired,
                               lost, nullptr, nullptr);
  auto quit = +[](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGTERM, quit, watcher.loop);
  g_unix_signal_add(SIGINT, quit, watcher.loop);
  g_main_loop_run(watcher.loop);
  for (auto watch : watcher.name_watches) g_bus_unwatch_name(watch);
  g_main_loop_unref(watcher.loop);
  g_dbus_node_info_unref(node);
  g_object_unref(watcher.bus);
  return 0;
}

// ---- status and click ------------------------------------------------------------------------

OwnedVariant call(GDBusConnection* bus, const std::string& name, const std::string& path,
                  const char* interface, const char* method, GVariant* arguments,
                  const char* reply_type) {
  GError* error = nullptr;
  OwnedVariant reply(g_dbus_connection_call_sync(
      bus, name.c_str(), path.c_str(), interface, method, arguments,
      reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, call_timeout_ms,
      nullptr, &error));
  if (!reply) fail(std::string(method) + " failed: " + (error ? error->message : "?"));
  return reply;
}

OwnedVariant property(GDBusConnection* bus, const std::string& name, const std::string& path,
                      const char* interface, const char* key) {
  auto reply = call(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", interface, key), "(v)");
  GVariant* value = nullptr;
  g_variant_get(reply.get(), "(v)", &value);
  return OwnedVariant(value);
}

std::vector<std::string> registered_items(GDBusConnection* bus) {
  auto value = property(bus, watcher_name, watcher_path, watcher_interface,
                        "RegisteredStatusNotifierItems");
  std::vector<std::string> items;
  GVariantIter iter;
  g_variant_iter_init(&iter, value.get());
  const char* item = nullptr;
  while (g_variant_iter_next(&iter, "&s", &item)) items.emplace_back(item);
  return items;
}

// The first registered item, waiting for a registration when there is none yet.
std::string first_item(GDBusConnection* bus, int wait_seconds) {
  auto loop = std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)>(
      g_main_loop_new(nullptr, FALSE), &g_main_loop_unref);
  auto on_signal = +[](GDBusConnection*, const char*, const char*, const char*, const char*,
                       GVariant*, gpointer data) { g_main_loop_quit(static_cast<GMainLoop*>(data)); };
  const auto subscription = g_dbus_connection_signal_subscribe(
      bus, watcher_name, watcher_interface, "StatusNotifierItemRegistered", watcher_path, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_signal, loop.get(), nullptr);
  auto items = registered_items(bus);
  if (items.empty()) {
    auto timeout = +[](gpointer data) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(data));
      return G_SOURCE_CONTINUE;  // removed below, whether or not it fired
    };
    const auto timer = g_timeout_add_seconds(static_cast<unsigned>(wait_seconds), timeout, loop.get());
    g_main_loop_run(loop.get());
    g_source_remove(timer);
    items = registered_items(bus);
  }
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  if (items.empty()) fail("no status notifier item registered");
  return items.front();
}

struct Item {
  std::string name;
  std::string path;
};

Item split_item(const std::string& item) {
  const auto slash = item.find('/');
  return {item.substr(0, slash), item.substr(slash)};
}

std::string string_property(GDBusConnection* bus, const Item& item, const char* key) {
  auto value = property(bus, item.name, item.path, item_interface, key);
  return g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)
             ? g_variant_get_string(value.get(), nullptr)
             : "";
}

nlohmann::json menu_entries(GDBusConnection* bus, const Item& item, const std::string& menu_path) {
  auto layout = call(bus, item.name, menu_path, menu_interface, "GetLayout",
                     g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                     "(u(ia{sv}av))");
  OwnedVariant root(g_variant_get_child_value(layout.get(), 1));
  OwnedVariant children(g_variant_get_child_value(root.get(), 2));
  nlohmann::json entries = nlohmann::json::array();
  GVariantIter iter;
  g_variant_iter_init(&iter, children.get());
  GVariant* boxed = nullptr;
  while ((boxed = g_variant_iter_next_value(&iter)) != nullptr) {
    OwnedVariant child(g_variant_get_variant(boxed));
    g_variant_unref(boxed);
    gint32 id = 0;
    GVariant* properties = nullptr;
    GVariant* grandchildren = nullptr;
    g_variant_get(child.get(), "(i@a{sv}@av)", &id, &properties, &grandchildren);
    const char* label = "";
    g_variant_lookup(properties, "label", "&s", &label);
    gboolean enabled = TRUE;
    g_variant_lookup(properties, "enabled", "b", &enabled);
    gboolean visible = TRUE;
    g_variant_lookup(properties, "visible", "b", &visible);
    entries.push_back({{"id", id}, {"label", label}, {"enabled", enabled != FALSE},
                       {"visible", visible != FALSE}});
    g_variant_unref(properties);
    g_variant_unref(grandchildren);
  }
  return entries;
}

std::string menu_path(GDBusConnection* bus, const Item& item) {
  auto value = property(bus, item.name, item.path, item_interface, "Menu");
  return g_variant_get_string(value.get(), nullptr);
}

int status(int wait_seconds) {
  Owned<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) fail("no session bus");
  const auto item = split_item(first_item(bus.get(), wait_seconds));
  nlohmann::json report{
      {"title", string_property(bus.get(), item, "Title")},
      {"iconName", string_property(bus.get(), item, "IconName")},
      {"iconThemePath", string_property(bus.get(), item, "IconThemePath")},
      {"menu", menu_entries(bus.get(), item, menu_path(bus.get(), item))}};
  std::cout << report.dump() << std::endl;
  return 0;
}

int click(const std::string& label, int wait_seconds) {
  Owned<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) fail("no session bus");
  const auto item = split_item(first_item(bus.get(), wait_seconds));
  const auto path = menu_path(bus.get(), item);
  for (const auto& entry : menu_entries(bus.get(), item, path)) {
    if (entry["label"] != label) continue;
    const auto timestamp = static_cast<guint32>(
        std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count());
    call(bus.get(), item.name, path, menu_interface, "Event",
         g_variant_new("(isvu)", entry["id"].get<int>(), "clicked", g_variant_new_int32(0),
                       timestamp),
         nullptr);
    return 0;
  }
  fail("no menu item labelled " + label);
  return 1;
}

// ---- watch -----------------------------------------------------------------------------------

int watch() {
  Owned<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) fail("no session bus");
  auto on_signal = +[](GDBusConnection*, const char*, const char*, const char*, const char* signal,
                       GVariant*, gpointer) { std::cout << signal << std::endl; };
  const std::vector<unsigned> subscriptions{
      g_dbus_connection_signal_subscribe(bus.get(), watcher_name, watcher_interface, nullptr,
                                         watcher_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal,
                                         nullptr, nullptr),
      g_dbus_connection_signal_subscribe(bus.get(), nullptr, menu_interface, "LayoutUpdated",
                                         nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal,
                                         nullptr, nullptr),
      g_dbus_connection_signal_subscribe(bus.get(), nullptr, menu_interface,
                                         "ItemsPropertiesUpdated", nullptr, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, on_signal, nullptr, nullptr)};
  // The bus handles a connection's messages in order: once it has answered a call made after the
  // subscriptions, it has taken them, and no later change goes unreported.
  call(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
       nullptr, "(s)");
  std::cout << "watching" << std::endl;
  auto loop = std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)>(
      g_main_loop_new(nullptr, FALSE), &g_main_loop_unref);
  auto quit = +[](gpointer data) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(data));
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGTERM, quit, loop.get());
  g_unix_signal_add(SIGINT, quit, loop.get());
  g_main_loop_run(loop.get());
  for (auto subscription : subscriptions) g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") return serve();
  if (mode == "status") return status(argc > 2 ? std::atoi(argv[2]) : default_wait_seconds);
  if (mode == "click" && argc > 2) {
    return click(argv[2], argc > 3 ? std::atoi(argv[3]) : default_wait_seconds);
  }
  if (mode == "watch") return watch();
  std::cerr << "usage: status_notifier_watcher serve | status [secs] | click LABEL [secs] | watch\n";
  return 2;
}
