// Points this process's proxy variables at a proxy for as long as it lives, so that a client that
// takes its proxy from the environment goes through it for http and https addresses alike; the
// variables that would let an address bypass the proxy are removed meanwhile. Every variable gets
// its earlier value back on destruction. Set it before requests start, not while they run.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::testing {

class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& proxy_url);
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;
  ~ProxyEnvironment();

 private:
  void set(const std::string& name, const std::optional<std::string>& value);

  std::vector<std::pair<std::string, std::optional<std::string>>> earlier_;
};

}  // namespace velmora::testing
