// The application's identity and the outside hosts, addresses and keys it uses, fixed when it is
// built. Development builds let the environment replace the hosts, the update key and the source
// address and add a CA file, so that tests and the demo reach the stand-ins on loopback; release
// builds ignore it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::desktop {

inline constexpr std::string_view application_identifier = "com.quillmarsh.velmora-mount";
inline constexpr std::string_view product_name = "Ferrowind Mount";
inline constexpr std::string_view product_version = "0.3.4";

struct BuildSettings {
  std::string service_host;        // host[:port] of the Ferrowind service
  std::string server_host_suffix;  // a dot followed by a domain name
  std::string update_host;
  std::string update_public_key;   // base64 of a minisign public-key file
  std::string mount_source_url;    // the mount program's source archive, its licence notice's website
  std::optional<std::string> extra_ca_file;  // development builds only
};

// Reads one environment variable; nothing when it is not set.
using EnvironmentReader = std::function<std::optional<std::string>(std::string_view name)>;

// The settings of this build, with the development overrides applied from `environment`.
BuildSettings build_settings(const EnvironmentReader& environment);

// The settings of this build, with the development overrides read from the process environment.
BuildSettings build_settings();

}  // namespace velmora::desktop
