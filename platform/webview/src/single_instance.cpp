#include "single_instance.hpp"

namespace velmora::webview::detail {

namespace {

constexpr std::string_view packed_prefix = "velmora-arguments:";

bool session_bus_reachable() {
  GError* error = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  GErrorPtr owned_error(error);
  return static_cast<bool>(bus);
}

GObjectPtr<GApplication> registered(const std::string& identifier, GApplicationFlags flags) {
  GObjectPtr<GApplication> application(g_application_new(identifier.c_str(), flags));
  GError* error = nullptr;
  const bool ok = g_application_register(application.get(), nullptr, &error);
  GErrorPtr owned_error(error);
  if (!ok) return nullptr;
  return application;
}

}  // namespace

std::expected<RegisteredApplication, std::string> register_single_instance(
    const std::string& identifier, bool single_instance) {
  if (!g_application_id_is_valid(identifier.c_str())) {
    return std::unexpected("The application identifier " + identifier + " is not valid.");
  }
  const auto command_line = G_APPLICATION_HANDLES_COMMAND_LINE;
  if (single_instance && session_bus_reachable()) {
    if (auto application = registered(identifier, command_line)) {
      const bool remote = g_application_get_is_remote(application.get());
      return RegisteredApplication{std::move(application), remote};
    }
  }
  // Not unique: no name is owned and nothing is forwarded, so this instance runs on its own.
  auto application = registered(
      identifier, static_cast<GApplicationFlags>(command_line | G_APPLICATION_NON_UNIQUE));
  if (!application) return std::unexpected("The application could not be registered.");
  return RegisteredApplication{std::move(application), false};
}

std::string pack_arguments(const std::vector<std::string>& arguments) {
  std::string joined;
  for (const auto& argument : arguments) {
    joined += argument;
    joined += '\0';
  }
  GCharPtr encoded(g_base64_encode(reinterpret_cast<const guchar*>(joined.data()), joined.size()));
  return std::string(packed_prefix) + encoded.get();
}

std::optional<std::vector<std::string>> unpack_arguments(std::string_view packed) {
  if (!packed.starts_with(packed_prefix)) return std::nullopt;
  const std::string encoded(packed.substr(packed_prefix.size()));
  gsize size = 0;
  GCharPtr decoded(reinterpret_cast<gchar*>(g_base64_decode(encoded.c_str(), &size)));
  const std::string_view joined(decoded.get(), size);
  if (joined.empty() || joined.back() != '\0') return std::nullopt;
  std::vector<std::string> arguments;
  for (std::size_t start = 0; start < joined.size();) {
    const auto end = joined.find('\0', start);
    arguments.emplace_back(joined.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

}  // namespace velmora::webview::detail
