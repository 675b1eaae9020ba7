// Signing keys made at test time with the real minisign tool, and signatures made with them, in
// the forms the update feed carries: the public key as the base64 of its file, a signature as the
// base64 of its signature file.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace velmora::testing {

struct SignOptions {
  bool legacy = false;  // sign the file itself instead of its BLAKE2b-512 hash
  std::string trusted_comment = "timestamp:0\tfile:package.exe";
};

class MinisignSigner {
 public:
  // Generates a key pair without a password in `folder`.
  static std::expected<MinisignSigner, std::string> generate(const std::filesystem::path& folder);

  // The standard base64 of the public-key file (152 characters).
  std::string public_key_base64() const;
  // The public-key file's text.
  const std::string& public_key_file() const { return public_key_file_; }

  // The signature file's text for the file.
  std::expected<std::string, std::string> sign_file(const std::filesystem::path& file, const SignOptions& options) const;
  // The same as standard, padded base64.
  std::expected<std::string, std::string> signature_base64(const std::filesystem::path& file,
                                                           const SignOptions& options) const;

 private:
  MinisignSigner(std::filesystem::path folder, std::string public_key_file);

  std::filesystem::path folder_;
  std::string public_key_file_;
};

// Standard, padded base64 of any bytes.
std::string base64_of(std::string_view bytes);

}  // namespace velmora::testing
