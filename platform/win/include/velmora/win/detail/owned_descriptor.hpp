// An owned operating-system handle (a file descriptor on Linux, a HANDLE on Windows), closed when
// dropped. Only the layer's own types hold one; callers never see or use it.
#pragma once

#include <cstdint>
#include <utility>

namespace velmora::win::detail {

#ifdef _WIN32
using NativeHandle = void*;
#else
using NativeHandle = int;
#endif

class OwnedDescriptor {
 public:
  OwnedDescriptor() = default;
  // A value that a failed open returns (-1; on Windows also a null handle) holds nothing.
  explicit OwnedDescriptor(NativeHandle descriptor) : descriptor_(is_open(descriptor) ? descriptor : no_handle) {}
  OwnedDescriptor(OwnedDescriptor&& other) noexcept : descriptor_(std::exchange(other.descriptor_, no_handle)) {}
  OwnedDescriptor& operator=(OwnedDescriptor&& other) noexcept {
    if (this != &other) {
      close();
      descriptor_ = std::exchange(other.descriptor_, no_handle);
    }
    return *this;
  }
  OwnedDescriptor(const OwnedDescriptor&) = delete;
  OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
  ~OwnedDescriptor() { close(); }

  [[nodiscard]] NativeHandle get() const { return descriptor_; }
  [[nodiscard]] bool valid() const { return descriptor_ != no_handle; }
  // Hands the handle to a new owner, which closes it.
  [[nodiscard]] NativeHandle release() { return std::exchange(descriptor_, no_handle); }

 private:
#ifdef _WIN32
  static constexpr NativeHandle no_handle = nullptr;
  // INVALID_HANDLE_VALUE is the failure of the file functions, null that of the others.
  static bool is_open(NativeHandle handle) {
    return handle != nullptr && handle != reinterpret_cast<NativeHandle>(static_cast<std::intptr_t>(-1));
  }
#else
  static constexpr NativeHandle no_handle = -1;
  static bool is_open(NativeHandle descriptor) { return descriptor >= 0; }
#endif

  void close();
  NativeHandle descriptor_ = no_handle;
};

}  // namespace velmora::win::detail
