// A release build takes its hosts, update key, source address and trust only from what it was
// built with; the development variables in the environment change none of them.
#include "velmora/desktop/build_settings.hpp"

#include <gtest/gtest.h>

namespace velmora::desktop {
namespace {

std::optional<std::string> every_variable_set(std::string_view name) {
  return "https://stand-in.localhost/" + std::string(name);
}

std::optional<std::string> nothing_set(std::string_view) { return std::nullopt; }

TEST(ReleaseBuildSettings, IgnoreEveryDevelopmentVariable) {
  const BuildSettings built_in = build_settings(nothing_set);
  const BuildSettings overridden = build_settings(every_variable_set);
  EXPECT_EQ(overridden.service_host, built_in.service_host);
  EXPECT_EQ(overridden.server_host_suffix, built_in.server_host_suffix);
  EXPECT_EQ(overridden.update_host, built_in.update_host);
  EXPECT_EQ(overridden.update_public_key, built_in.update_public_key);
  EXPECT_EQ(overridden.mount_source_url, built_in.mount_source_url);
  EXPECT_FALSE(overridden.extra_ca_file);
  EXPECT_FALSE(built_in.service_host.empty());
}

}  // namespace
}  // namespace velmora::desktop
