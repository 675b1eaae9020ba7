#include "velmora/win/data_protection.hpp"

#include <array>
#include <cstdlib>
#include <memory>
#include <optional>

#include <libsecret/secret.h>
#include <sodium.h>

namespace velmora::win {
namespace {

constexpr const char* key_schema_name = "com.quillmarsh.VelmoraMount.DataProtection";
constexpr const char* key_attribute = "purpose";
constexpr const char* key_attribute_value = "data-protection-key";
constexpr const char* key_label = "Ferrowind Mount data protection key";
constexpr std::size_t key_size = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t nonce_size = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t tag_size = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr int key_text_variant = sodium_base64_VARIANT_ORIGINAL;

const Error key_unavailable{error_code::service_not_active};
const Error damaged_data{error_code::invalid_data};

SecretSchema make_key_schema() {
  SecretSchema schema{};
  schema.name = key_schema_name;
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0] = {key_attribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
  return schema;
}

const SecretSchema& key_schema() {
  static const SecretSchema schema = make_key_schema();
  return schema;
}

struct GErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
struct SecretTextDeleter {
  void operator()(gchar* text) const { secret_password_free(text); }
};
using SecretText = std::unique_ptr<gchar, SecretTextDeleter>;

// The key's bytes, wiped when dropped.
class ProtectionKey {
 public:
  ProtectionKey() = default;
  ProtectionKey(const ProtectionKey&) = delete;
  ProtectionKey& operator=(const ProtectionKey&) = delete;
  ~ProtectionKey() { ::sodium_memzero(bytes_.data(), bytes_.size()); }

  [[nodiscard]] unsigned char* data() { return bytes_.data(); }
  [[nodiscard]] const unsigned char* data() const { return bytes_.data(); }

 private:
  std::array<unsigned char, key_size> bytes_{};
};

// The stored key's text, none when there is none yet; fails when the service cannot be asked.
Result<std::optional<SecretText>> look_up_key_text() {
  GError* raw_error = nullptr;
  SecretText text(secret_password_lookup_sync(&key_schema(), nullptr, &raw_error, key_attribute,
                                              key_attribute_value, nullptr));
  std::unique_ptr<GError, GErrorDeleter> error(raw_error);
  if (error) return std::unexpected(key_unavailable);
  if (!text) return std::optional<SecretText>();
  return std::optional<SecretText>(std::move(text));
}

Result<void> store_new_key() {
  ProtectionKey key;
  ::randombytes_buf(key.data(), key_size);
  std::array<char, sodium_base64_ENCODED_LEN(key_size, key_text_variant)> text{};
  ::sodium_bin2base64(text.data(), text.size(), key.data(), key_size, key_text_variant);
  GError* raw_error = nullptr;
  gboolean stored = secret_password_store_sync(&key_schema(), SECRET_COLLECTION_DEFAULT, key_label, text.data(),
                                               nullptr, &raw_error, key_attribute, key_attribute_value, nullptr);
  ::sodium_memzero(text.data(), text.size());
  std::unique_ptr<GError, GErrorDeleter> error(raw_error);
  if (!stored || error) return std::unexpected(key_unavailable);
  return {};
}

// Reads the user's key, creating it on first use. The key is read back after creating it, so
// that two first uses at once end with the same key.
Result<void> load_key(ProtectionKey& key) {
  if (::sodium_init() < 0) return std::unexpected(key_unavailable);
  auto text = look_up_key_text();
  if (!text) return std::unexpected(text.error());
  if (!*text) {
    if (auto stored = store_new_key(); !stored) return stored;
    text = look_up_key_text();
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::unexpected(key_unavailable);
  }
  const gchar* encoded = (*text)->get();
  std::size_t decoded_size = 0;
  // A stored key that is not exactly 32 bytes is never replaced: what it protected would be lost.
  if (::sodium_base642bin(key.data(), key_size, encoded, std::char_traits<char>::length(encoded), nullptr,
                          &decoded_size, nullptr, key_text_variant) != 0 ||
      decoded_size != key_size) {
    return std::unexpected(key_unavailable);
  }
  return {};
}

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }
unsigned char* bytes_of(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

}  // namespace

Result<std::string> protect_data(std::string_view bytes) {
  ProtectionKey key;
  if (auto loaded = load_key(key); !loaded) return std::unexpected(loaded.error());
  std::string sealed(nonce_size + bytes.size() + tag_size, '\0');
  ::randombytes_buf(bytes_of(sealed), nonce_size);
  unsigned long long sealed_size = 0;
  ::crypto_aead_xchacha20poly1305_ietf_encrypt(bytes_of(sealed) + nonce_size, &sealed_size, bytes_of(bytes),
                                               bytes.size(), nullptr, 0, nullptr, bytes_of(sealed), key.data());
  sealed.resize(nonce_size + sealed_size);
  return sealed;
}

Result<std::string> unprotect_data(std::string_view bytes) {
  if (bytes.size() < nonce_size + tag_size) return std::unexpected(damaged_data);
  ProtectionKey key;
  if (auto loaded = load_key(key); !loaded) return std::unexpected(loaded.error());
  std::string opened(bytes.size() - nonce_size - tag_size, '\0');
  unsigned long long opened_size = 0;
  if (::crypto_aead_xchacha20poly1305_ietf_decrypt(bytes_of(opened), &opened_size, nullptr,
                                                   bytes_of(bytes) + nonce_size, bytes.size() - nonce_size, nullptr,
                                                   0, bytes_of(bytes), key.data()) != 0) {
    return std::unexpected(damaged_data);
  }
  opened.resize(opened_size);
  return opened;
}

}  // namespace velmora::win
