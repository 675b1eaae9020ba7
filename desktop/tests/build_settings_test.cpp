/*
 * Checks what `build_settings` makes of environment variables, each test passing in its own
 * reader, so the variables of the process running the tests play no part. Built-in values are
 * compared with a second `build_settings` result or tested for their form, so changing a default
 * host needs no edit here.
 */
#include "velmora/desktop/build_settings.hpp"

#include <map>

#include <gtest/gtest.h>

namespace velmora::desktop {
namespace {

// The lambda owns the map, so the reader stays valid after this call returns. A missing name gives
// `nullopt`, but a variable set to "" gives an engaged empty string; the last test needs both
// cases. `std::less<>` lets `find` take the `string_view` without building a string.
EnvironmentReader environment_of(std::map<std::string, std::string, std::less<>> variables) {
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    if (auto found = variables.find(name); found != variables.end()) return found->second;
    return std::nullopt;
  };
}

TEST(BuildSettings, DevelopmentBuildTakesHostsKeySourceAddressAndCaFileFromTheEnvironment) {
  auto settings = build_settings(environment_of({
      {"VELMORA_SERVICE_HOST", "service.localhost:8443"},
      {"VELMORA_SERVER_SUFFIX", ".servers.localhost"},
      {"VELMORA_UPDATE_HOST", "updates.localhost"},
      {"VELMORA_UPDATE_PUBKEY", "RWQtest"},
      {"VELMORA_MOUNT_SOURCE_URL", "https://downloads.localhost/mount-source.tar.xz"},
      {"VELMORA_EXTRA_CA_FILE", "/tmp/ca.pem"},
  }));
  EXPECT_EQ(settings.service_host, "service.localhost:8443");
  EXPECT_EQ(settings.server_host_suffix, ".servers.localhost");
  EXPECT_EQ(settings.update_host, "updates.localhost");
  EXPECT_EQ(settings.update_public_key, "RWQtest");
  EXPECT_EQ(settings.mount_source_url, "https://downloads.localhost/mount-source.tar.xz");
  EXPECT_EQ(settings.extra_ca_file, "/tmp/ca.pem");
}

TEST(BuildSettings, UpdateHostIsHeldInLowerCaseAsParsedUrlsHoldTheirHost) {
  const auto settings = build_settings(environment_of({{"VELMORA_UPDATE_HOST", "Updates.Ferrowind.LOCALHOST"}}));
  EXPECT_EQ(settings.update_host, "updates.ferrowind.localhost");
}

TEST(BuildSettings, EmptyOrMissingVariablesKeepTheBuiltInValues) {
  // With no variables at all, this is the baseline for the comparisons below.
  auto built_in = build_settings(environment_of({}));
  auto with_empty = build_settings(environment_of(
      {{"VELMORA_SERVICE_HOST", ""}, {"VELMORA_MOUNT_SOURCE_URL", ""}, {"VELMORA_EXTRA_CA_FILE", ""}}));
  EXPECT_EQ(with_empty.service_host, built_in.service_host);
  EXPECT_EQ(with_empty.mount_source_url, built_in.mount_source_url);
  EXPECT_FALSE(with_empty.extra_ca_file);
  EXPECT_FALSE(built_in.service_host.empty());
  EXPECT_TRUE(built_in.server_host_suffix.starts_with("."));
  EXPECT_TRUE(built_in.mount_source_url.starts_with("https://"));
}

}  // namespace
}  // namespace velmora::desktop
