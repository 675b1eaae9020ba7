#include "velmora/win/random.hpp"

#include <cstdlib>

#include <sodium.h>

namespace velmora::win {
namespace {

// libsodium must be initialised once before its generator is used; later calls return at once.
void ensure_sodium() {
  if (::sodium_init() < 0) std::abort();
}

}  // namespace

std::vector<std::uint8_t> random_bytes(std::size_t count) {
  ensure_sodium();
  std::vector<std::uint8_t> bytes(count);
  ::randombytes_buf(bytes.data(), bytes.size());
  return bytes;
}

}  // namespace velmora::win
