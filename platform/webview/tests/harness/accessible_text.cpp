// Reads what an application's windows show through the accessibility bus, as a screen reader
// would, for tests of a process that no WebDriver session drives (one started in the background
// by another program, say). The process must run with the accessibility bridge (no NO_AT_BRIDGE).
//   accessible_text PID
// prints one JSON array of the application's accessible objects in tree order, each
// {"role", "name", "text"} with "text" null where the object has no text, or prints [] when no
// application of that process id is on the bus yet.
//   accessible_text --applications
// prints the applications on the bus, [{"name", "pid"}]. Exit code 1 when the bus cannot be reached.
#include <atspi/atspi.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

// A web page is a deep tree; anything deeper or larger than this is not read.
constexpr int depth_limit = 64;
constexpr std::size_t object_limit = 5000;

// Owns one reference of a GObject-based accessibility object.
template <typename T>
struct Owned {
  T* object;
  explicit Owned(T* value) : object(value) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (object != nullptr) g_object_unref(object);
  }
};

// Takes a string that the library hands over, or nothing when the call failed.
std::optional<std::string> taken(gchar* value, GError* error) {
  if (error != nullptr) {
    g_error_free(error);
    g_free(value);
    return std::nullopt;
  }
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  g_free(value);
  return text;
}

Json text_of(AtspiAccessible* object) {
  Owned<AtspiText> text(atspi_accessible_get_text_iface(object));
  if (text.object == nullptr) return nullptr;
  GError* error = nullptr;
  const gint count = atspi_text_get_character_count(text.object, &error);
  if (error != nullptr) {
    g_error_free(error);
    return nullptr;
  }
  auto value = taken(atspi_text_get_text(text.object, 0, count, &error), error);
  return value ? Json(*value) : Json(nullptr);
}

void read_tree(AtspiAccessible* object, int depth, Json& found) {
  if (depth > depth_limit || found.size() >= object_limit) return;
  GError* error = nullptr;
  const auto role = taken(atspi_accessible_get_role_name(object, &error), error);
  error = nullptr;
  const auto name = taken(atspi_accessible_get_name(object, &error), error);
  found.push_back({{"role", role.value_or("")}, {"name", name.value_or("")}, {"text", text_of(object)}});

  error = nullptr;
  const gint children = atspi_accessible_get_child_count(object, &error);
  if (error != nullptr) {
    g_error_free(error);
    return;
  }
  for (gint index = 0; index < children; ++index) {
    error = nullptr;
    Owned<AtspiAccessible> child(atspi_accessible_get_child_at_index(object, index, &error));
    if (error != nullptr) g_error_free(error);
    if (child.object != nullptr) read_tree(child.object, depth + 1, found);
  }
}

std::optional<unsigned long> process_id_argument(std::string_view text) {
  const std::string digits(text);
  char* end = nullptr;
  const unsigned long value = std::strtoul(digits.c_str(), &end, 10);
  if (end == digits.c_str() || *end != '\0' || value == 0) return std::nullopt;
  return value;
}

// Calls `visit` with each application on the bus and its process id.
template <typename Visit>
void for_each_application(Visit visit) {
  Owned<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (desktop.object == nullptr) return;
  GError* error = nullptr;
  const gint applications = atspi_accessible_get_child_count(desktop.object, &error);
  if (error != nullptr) {
    g_error_free(error);
    return;
  }
  for (gint index = 0; index < applications; ++index) {
    error = nullptr;
    Owned<AtspiAccessible> application(atspi_accessible_get_child_at_index(desktop.object, index, &error));
    if (error != nullptr) g_error_free(error);
    if (application.object == nullptr) continue;
    error = nullptr;
    const guint owner = atspi_accessible_get_process_id(application.object, &error);
    if (error != nullptr) {
      g_error_free(error);
      continue;
    }
    visit(application.object, owner);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool listing = argc == 2 && std::string_view(argv[1]) == "--applications";
  const auto process_id = argc == 2 && !listing ? process_id_argument(argv[1]) : std::nullopt;
  if (!listing && !process_id) {
    std::cerr << "usage: accessible_text PID | accessible_text --applications\n";
    return 2;
  }
  if (atspi_init() < 0) {
    std::cerr << "accessible_text: the accessibility bus cannot be reached\n";
    return 1;
  }
  Json found = Json::array();
  for_each_application([&](AtspiAccessible* application, guint owner) {
    if (listing) {
      GError* error = nullptr;
      const auto name = taken(atspi_accessible_get_name(application, &error), error);
      found.push_back({{"name", name.value_or("")}, {"pid", owner}});
    } else if (owner == *process_id) {
      read_tree(application, 0, found);
    }
  });
  std::cout << found.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
  atspi_exit();
  return 0;
}
