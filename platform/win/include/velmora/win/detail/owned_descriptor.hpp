// An owned operating-system descriptor, closed when dropped. Only the layer's own types hold one;
// callers never see or use it.
#pragma once

#include <utility>

namespace velmora::win::detail {

class OwnedDescriptor {
 public:
  OwnedDescriptor() = default;
  explicit OwnedDescriptor(int descriptor) : descriptor_(descriptor) {}
  OwnedDescriptor(OwnedDescriptor&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
  OwnedDescriptor& operator=(OwnedDescriptor&& other) noexcept {
    if (this != &other) {
      close();
      descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
  }
  OwnedDescriptor(const OwnedDescriptor&) = delete;
  OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
  ~OwnedDescriptor() { close(); }

  [[nodiscard]] int get() const { return descriptor_; }
  [[nodiscard]] bool valid() const { return descriptor_ >= 0; }
  // Hands the descriptor to a new owner, which closes it.
  [[nodiscard]] int release() { return std::exchange(descriptor_, -1); }

 private:
  void close();
  int descriptor_ = -1;
};

}  // namespace velmora::win::detail
