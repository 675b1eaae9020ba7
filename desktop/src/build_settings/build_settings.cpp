/*
 * Starts from the constants compiled into the build, lets environment values replace them where
 * development overrides are compiled in, and normalises the update host last. The overload without
 * a parameter runs the same steps with a reader over the process environment.
 */
#include "velmora/desktop/build_settings.hpp"

#include <algorithm>
#include <cstdlib>

#include "velmora/built_in_settings.hpp"

namespace velmora::desktop {
namespace {

// An unset or empty variable keeps the value already there, so the environment cannot blank a
// setting.
void override_from(const EnvironmentReader& environment, std::string_view name, std::string& value) {
  if (auto replacement = environment(name); replacement && !replacement->empty()) value = *replacement;
}

// Host names compare without regard to case, and a parsed URL holds its host in lower case: the
// trust rule compares that with the update host, which therefore is held in lower case too.
std::string in_lower_case(std::string text) {
  // Shifts only ASCII letters, 'A' (65) to 'a' (97), so the result does not depend on the locale.
  std::ranges::transform(text, text.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
  return text;
}

}  // namespace

BuildSettings build_settings(const EnvironmentReader& environment) {
  BuildSettings settings{
      .service_host = built_in::service_host,
      .server_host_suffix = built_in::server_host_suffix,
      .update_host = built_in::update_host,
      .update_public_key = built_in::update_public_key,
      .mount_source_url = built_in::mount_source_url,
      .extra_ca_file = std::nullopt,
  };
  if constexpr (built_in::development_overrides) {
    override_from(environment, "VELMORA_SERVICE_HOST", settings.service_host);
    override_from(environment, "VELMORA_SERVER_SUFFIX", settings.server_host_suffix);
    override_from(environment, "VELMORA_UPDATE_HOST", settings.update_host);
    override_from(environment, "VELMORA_UPDATE_PUBKEY", settings.update_public_key);
    override_from(environment, "VELMORA_MOUNT_SOURCE_URL", settings.mount_source_url);
    if (auto file = environment("VELMORA_EXTRA_CA_FILE"); file && !file->empty()) settings.extra_ca_file = file;
  }
  // Runs after the overrides so that a host taken from the environment is lowered too.
  settings.update_host = in_lower_case(std::move(settings.update_host));
  return settings;
}

BuildSettings build_settings() {
  return build_settings([](std::string_view name) -> std::optional<std::string> {
    // A string_view need not end in a null, which getenv requires, hence the temporary string.
    if (const char* value = std::getenv(std::string(name).c_str())) return std::string(value);
    return std::nullopt;
  });
}

}  // namespace velmora::desktop
