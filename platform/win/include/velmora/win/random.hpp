// Cryptographic random bytes (the system's generator: BCryptGenRandom's preferred one on Windows) and version-4
// UUIDs made from them, with the UUID text parser. Called for sign-in tokens, page nonces, the
// cache write probe and update folder names.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::win {

// count bytes from the cryptographic generator; never fails.
std::vector<std::uint8_t> random_bytes(std::size_t count);

// A fresh random version-4 UUID, hyphenated lower-case hexadecimal (8-4-4-4-12, 36 characters).
std::string new_uuid_v4();

using Uuid = std::array<std::uint8_t, 16>;

// Parses a UUID in any usual text form: 32 hexadecimal digits, hyphenated 8-4-4-4-12, that form
// in braces, or that form after "urn:uuid:"; digits of either case.
std::optional<Uuid> parse_uuid(std::string_view text);

}  // namespace velmora::win
