// Checking an installer against the update public key by the minisign rules: the signature file
// names the key it was made with, signs the installer either prehashed (BLAKE2b-512 of the file)
// or in the legacy form (the file itself), and carries a global signature over its signature and
// trusted comment, so that the comment cannot be altered either. Ed25519 comes from libsodium,
// the BLAKE2b-512 prehash from OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

namespace velmora::update {

// Why a check refused. The update hand-off shows one sentence for all of them; the kinds are
// told apart for tests and diagnostics.
enum class SignatureFailure {
  malformed_key,        // the public key is not the base64 of a minisign public-key file
  malformed_signature,  // the signature value is not the base64 of a minisign signature file
  unsupported_algorithm,
  wrong_key,            // the signature names another key than the public key's
  file_mismatch,        // the signature does not hold for these bytes
  comment_mismatch,     // the global signature does not hold for the trusted comment
};

// A minisign public key: its key id and Ed25519 key.
struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Reads the update public key: the standard base64 of a minisign public-key file (its untrusted
// comment line and its key line), white space around the text trimmed.
std::expected<PublicKey, SignatureFailure> decode_public_key(std::string_view base64_text);

// Checks `file` against `signature`, the standard (padded) base64 of a minisign signature file.
std::expected<void, SignatureFailure> verify_file(std::string_view file, std::string_view signature,
                                                  const PublicKey& key);

}  // namespace velmora::update
