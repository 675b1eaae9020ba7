#include "velmora/testing/proxy_environment.hpp"

#include <cstdlib>

namespace velmora::testing {

ProxyEnvironment::ProxyEnvironment(const std::string& proxy_url) {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY"}) set(name, proxy_url);
  for (const char* name : {"no_proxy", "NO_PROXY"}) set(name, std::nullopt);
}

ProxyEnvironment::~ProxyEnvironment() {
  for (auto& [name, value] : earlier_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ProxyEnvironment::set(const std::string& name, const std::optional<std::string>& value) {
  const char* earlier = std::getenv(name.c_str());
  earlier_.emplace_back(name, earlier ? std::optional<std::string>(earlier) : std::nullopt);
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace velmora::testing
