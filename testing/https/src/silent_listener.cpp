#include "velmora/testing/silent_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace velmora::testing {
namespace {

// Enough for every connection one test makes to be completed without an accept.
constexpr int pending_connections = 64;

std::unexpected<std::string> system_failure(const char* step) {
  return std::unexpected(std::string(step) + ": " + std::strerror(errno));
}

}  // namespace

std::expected<SilentListener, std::string> SilentListener::start() {
  const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) return system_failure("socket");
  SilentListener listener(descriptor, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return system_failure("bind");
  }
  if (::listen(descriptor, pending_connections) != 0) return system_failure("listen");
  socklen_t length = sizeof address;
  if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return system_failure("getsockname");
  }
  listener.port_ = ntohs(address.sin_port);
  return listener;
}

SilentListener::SilentListener(SilentListener&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), port_(other.port_) {}

SilentListener& SilentListener::operator=(SilentListener&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = std::exchange(other.descriptor_, -1);
    port_ = other.port_;
  }
  return *this;
}

SilentListener::~SilentListener() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

std::string SilentListener::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace velmora::testing
