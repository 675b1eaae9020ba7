// Data protection for the current user (CryptProtectData / CryptUnprotectData, without a prompt).
// On Linux: a random 256-bit key kept per user in the Secret Service, created on first use;
// protected bytes are a fresh 24-byte nonce followed by the XChaCha20-Poly1305 ciphertext. Called
// by the saved sign-in files. Blocks the caller for a Secret Service round trip.
#pragma once

#include <string>
#include <string_view>

#include "velmora/win/error.hpp"

namespace velmora::win {

// Fails with service_not_active when no Secret Service can be reached or the key cannot be
// read or created.
Result<std::string> protect_data(std::string_view bytes);

// Fails with invalid_data for bytes protected with another key or damaged, and as protect_data
// when the key is unavailable.
Result<std::string> unprotect_data(std::string_view bytes);

}  // namespace velmora::win
