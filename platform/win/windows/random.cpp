#include "velmora/win/random.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace velmora::win {

// The system's preferred generator (BCryptGenRandom; ProcessPrng is not everywhere this runs).
std::vector<std::uint8_t> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  std::size_t filled = 0;
  while (filled < count) {
    const auto part = static_cast<ULONG>(std::min<std::size_t>(count - filled, std::numeric_limits<ULONG>::max()));
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, bytes.data() + filled, part, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      std::abort();
    }
    filled += part;
  }
  return bytes;
}

}  // namespace velmora::win
