#include "velmora/update/signature.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <sodium.h>

namespace velmora::update {
namespace {

constexpr std::string_view untrusted_comment_prefix = "untrusted comment: ";
constexpr std::string_view trusted_comment_prefix = "trusted comment: ";

constexpr std::string_view ed25519_algorithm = "Ed";             // the file itself is signed
constexpr std::string_view prehashed_ed25519_algorithm = "ED";   // its BLAKE2b-512 hash is signed

constexpr std::size_t algorithm_size = 2;
constexpr std::size_t key_id_size = 8;
constexpr std::size_t public_key_size = crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t signature_size = crypto_sign_BYTES;
constexpr std::size_t prehash_size = crypto_generichash_BYTES_MAX;  // 64: BLAKE2b-512

static_assert(public_key_size == PublicKey{}.key.size());
static_assert(key_id_size == PublicKey{}.key_id.size());

// Selects libsodium's fastest implementations for this processor; safe to call from any thread.
void initialize_sodium() {
  static const bool initialized = sodium_init() >= 0;
  (void)initialized;
}

// Standard, padded base64 of the whole text; nothing for anything else.
std::optional<std::string> decode_base64(std::string_view text) {
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                        nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

std::string_view trim_white_space(std::string_view text) {
  constexpr std::string_view white_space = " \t\r\n";
  const std::size_t first = text.find_first_not_of(white_space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(white_space) - first + 1);
}

// The lines of a minisign file, each without its line end ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// GCC 12 warns falsely on moving a short std::string (GCC bug 109299).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
// A base64 line of exactly `size` bytes.
std::optional<std::string> decode_line(std::string_view line, std::size_t size) {
  auto bytes = decode_base64(trim_white_space(line));
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}
#pragma GCC diagnostic pop

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

struct SignatureFile {
  std::string algorithm;
  std::string key_id;
  std::string signature;
  std::string trusted_comment;
  std::string global_signature;
};

std::optional<SignatureFile> parse_signature_file(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() < 4 || !lines[0].starts_with(untrusted_comment_prefix) ||
      !lines[2].starts_with(trusted_comment_prefix)) {
    return std::nullopt;
  }
  const auto signature_line = decode_line(lines[1], algorithm_size + key_id_size + signature_size);
  const auto global_signature = decode_line(lines[3], signature_size);
  if (!signature_line || !global_signature) return std::nullopt;
  return SignatureFile{
      .algorithm = signature_line->substr(0, algorithm_size),
      .key_id = signature_line->substr(algorithm_size, key_id_size),
      .signature = signature_line->substr(algorithm_size + key_id_size),
      .trusted_comment = std::string(lines[2].substr(trusted_comment_prefix.size())),
      .global_signature = *global_signature,
  };
}

// The unkeyed BLAKE2b-512 hash that a prehashed signature signs. OpenSSL's implementation hashes
// an installer about twice as fast as libsodium's on the processors measured, and the hash bounds
// the whole check; libsodium's stands in should OpenSSL refuse.
void blake2b_512(std::string_view file, std::array<unsigned char, prehash_size>& hash) {
  unsigned int length = 0;
  if (EVP_Digest(file.data(), file.size(), hash.data(), &length, EVP_blake2b512(), nullptr) == 1 &&
      length == hash.size()) {
    return;
  }
  crypto_generichash(hash.data(), hash.size(), bytes_of(file), file.size(), nullptr, 0);
}

bool signature_holds(std::string_view signature, std::string_view message, const PublicKey& key) {
  return crypto_sign_verify_detached(bytes_of(signature), bytes_of(message), message.size(), key.key.data()) == 0;
}

}  // namespace

std::expected<PublicKey, SignatureFailure> decode_public_key(std::string_view base64_text) {
  const auto text = decode_base64(trim_white_space(base64_text));
  if (!text) return std::unexpected(SignatureFailure::malformed_key);
  const auto lines = lines_of(*text);
  if (lines.size() < 2 || !lines[0].starts_with(untrusted_comment_prefix)) {
    return std::unexpected(SignatureFailure::malformed_key);
  }
  const auto key_line = decode_line(lines[1], algorithm_size + key_id_size + public_key_size);
  if (!key_line) return std::unexpected(SignatureFailure::malformed_key);
  if (key_line->substr(0, algorithm_size) != ed25519_algorithm) {
    return std::unexpected(SignatureFailure::unsupported_algorithm);
  }
  PublicKey key;
  std::ranges::copy(key_line->substr(algorithm_size, key_id_size), key.key_id.begin());
  std::ranges::copy(key_line->substr(algorithm_size + key_id_size), key.key.begin());
  return key;
}

std::expected<void, SignatureFailure> verify_file(std::string_view file, std::string_view signature,
                                                  const PublicKey& key) {
  initialize_sodium();
  const auto text = decode_base64(trim_white_space(signature));
  if (!text) return std::unexpected(SignatureFailure::malformed_signature);
  const auto parsed = parse_signature_file(*text);
  if (!parsed) return std::unexpected(SignatureFailure::malformed_signature);
  const bool prehashed = parsed->algorithm == prehashed_ed25519_algorithm;
  if (!prehashed && parsed->algorithm != ed25519_algorithm) {
    return std::unexpected(SignatureFailure::unsupported_algorithm);
  }
  if (!std::ranges::equal(parsed->key_id, key.key_id, {}, [](char c) { return static_cast<std::uint8_t>(c); })) {
    return std::unexpected(SignatureFailure::wrong_key);
  }

  std::string_view signed_message = file;
  std::array<unsigned char, prehash_size> hash{};
  if (prehashed) {
    blake2b_512(file, hash);
    signed_message = {reinterpret_cast<const char*>(hash.data()), hash.size()};
  }
  if (!signature_holds(parsed->signature, signed_message, key)) {
    return std::unexpected(SignatureFailure::file_mismatch);
  }
  if (!signature_holds(parsed->global_signature, parsed->signature + parsed->trusted_comment, key)) {
    return std::unexpected(SignatureFailure::comment_mismatch);
  }
  return {};
}

}  // namespace velmora::update
