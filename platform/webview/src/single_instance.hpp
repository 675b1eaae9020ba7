// The GApplication that keys the single instance on the application identifier over the session
// bus. Without a reachable bus (or without a second-instance handler) the process runs alone.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gio/gio.h>

#include "gobject_ptr.hpp"

namespace velmora::webview::detail {

struct RegisteredApplication {
  GObjectPtr<GApplication> application;
  bool remote = false;  // another instance with this identifier runs and gets our command line
};

std::expected<RegisteredApplication, std::string> register_single_instance(
    const std::string& identifier, bool single_instance);

// The whole argument list as one argument (a prefix and base64 of the NUL-joined list), and back;
// unpacking anything else gives nothing.
std::string pack_arguments(const std::vector<std::string>& arguments);
std::optional<std::vector<std::string>> unpack_arguments(std::string_view packed);

}  // namespace velmora::webview::detail
