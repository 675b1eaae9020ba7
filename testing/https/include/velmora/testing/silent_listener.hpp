// A port on 127.0.0.1 where connections are taken (the system completes them) and nothing is ever
// read or answered, as a proxy or server that hangs would: a client waits there until its own
// time limit ends the exchange. Closed when dropped.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace velmora::testing {

class SilentListener {
 public:
  static std::expected<SilentListener, std::string> start();

  SilentListener(SilentListener&& other) noexcept;
  SilentListener& operator=(SilentListener&& other) noexcept;
  ~SilentListener();

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string base_url() const;

 private:
  SilentListener(int descriptor, std::uint16_t port) : descriptor_(descriptor), port_(port) {}

  int descriptor_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace velmora::testing
