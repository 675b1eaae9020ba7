#include "permission_check.hpp"

#include <algorithm>
#include <cctype>

namespace velmora::webview::detail {

namespace {

constexpr std::string_view listen_command = "core:event|listen";
constexpr std::string_view unlisten_command = "core:event|unlisten";

bool is_framework_command(std::string_view command) {
  return command.find('|') != std::string_view::npos &&
         (command.starts_with("core:") || command.starts_with("plugin:"));
}

// "core:event|listen" is admitted by the permission "core:event:allow-listen".
std::string permission_for(std::string_view command) {
  const auto bar = command.find('|');
  return std::string(command.substr(0, bar)) + ":allow-" + std::string(command.substr(bar + 1));
}

bool window_has_capability(const PermissionSet& permissions, std::string_view window_label) {
  return std::ranges::any_of(permissions.capabilities, [&](const Capability& capability) {
    return std::ranges::find(capability.windows, window_label) != capability.windows.end();
  });
}

bool window_has_permission(const PermissionSet& permissions, std::string_view window_label,
                           std::string_view permission) {
  return std::ranges::any_of(permissions.capabilities, [&](const Capability& capability) {
    return std::ranges::find(capability.windows, window_label) != capability.windows.end() &&
           std::ranges::find(capability.permissions, permission) != capability.permissions.end();
  });
}

std::string not_allowed_text(std::string_view command) {
  return std::string(command) + " not allowed by the permission set of this window";
}

}  // namespace

std::string command_not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

std::expected<CallRoute, std::string> admit_call(const PermissionSet& permissions,
                                                 std::string_view window_label, bool own_origin,
                                                 std::string_view command) {
  if (is_framework_command(command)) {
    if (!own_origin || !window_has_permission(permissions, window_label, permission_for(command))) {
      return std::unexpected(not_allowed_text(command));
    }
    if (command == listen_command) return CallRoute::event_listen;
    if (command == unlisten_command) return CallRoute::event_unlisten;
    return std::unexpected(command_not_found_text(command));
  }
  if (!own_origin || !window_has_capability(permissions, window_label)) {
    return std::unexpected(not_allowed_text(command));
  }
  if (std::ranges::find(permissions.application_commands, command) ==
      permissions.application_commands.end()) {
    return std::unexpected(command_not_found_text(command));
  }
  return CallRoute::application;
}

bool is_valid_event_name(std::string_view event) {
  return !event.empty() && std::ranges::all_of(event, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' ||
           c == '_';
  });
}

}  // namespace velmora::webview::detail
