#include "velmora/update/signature.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "velmora/testing/minisign_signer.hpp"

namespace velmora::update {
namespace {

using testing::base64_of;
using testing::MinisignSigner;
using testing::SignOptions;

// GCC 12 warns falsely on moving a short std::string (GCC bug 109299).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
class Signatures : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-signatures-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder = pattern;
    installer_file = folder / "package.exe";
    std::ofstream(installer_file, std::ios::binary) << installer;
    signer.emplace(MinisignSigner::generate(folder / "trusted").value());
    key = decode_public_key(signer->public_key_base64()).value();
  }

  void TearDown() override { std::filesystem::remove_all(folder); }

  std::string signature(const SignOptions& options = {}) const {
    return signer->signature_base64(installer_file, options).value();
  }

  std::filesystem::path folder;
  std::filesystem::path installer_file;
  std::string installer = std::string(300'000, 'i') + "installer";
  std::optional<MinisignSigner> signer;
  PublicKey key;
};
#pragma GCC diagnostic pop

TEST_F(Signatures, the_update_key_is_152_base64_characters_and_white_space_around_it_is_trimmed) {
  const std::string text = signer->public_key_base64();
  EXPECT_EQ(text.size(), 152U);
  const auto trimmed = decode_public_key(" \t" + text + "\r\n");
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->key, key.key);
}

TEST_F(Signatures, prehashed_and_legacy_signatures_hold) {
  EXPECT_TRUE(verify_file(installer, signature({.legacy = false}), key));
  EXPECT_TRUE(verify_file(installer, signature({.legacy = true}), key));
}

TEST_F(Signatures, an_altered_file_fails_in_both_forms) {
  std::string altered = installer;
  altered[1000] ^= 1;
  EXPECT_EQ(verify_file(altered, signature({.legacy = false}), key).error(), SignatureFailure::file_mismatch);
  EXPECT_EQ(verify_file(altered, signature({.legacy = true}), key).error(), SignatureFailure::file_mismatch);
  EXPECT_EQ(verify_file(installer + "x", signature(), key).error(), SignatureFailure::file_mismatch);
}

TEST_F(Signatures, a_signature_of_another_key_is_refused_as_the_wrong_key) {
  const auto other = MinisignSigner::generate(folder / "other").value();
  const auto foreign = other.signature_base64(installer_file, {}).value();
  EXPECT_EQ(verify_file(installer, foreign, key).error(), SignatureFailure::wrong_key);
}

TEST_F(Signatures, an_altered_trusted_comment_breaks_the_global_signature) {
  std::string file = signer->sign_file(installer_file, {.legacy = false, .trusted_comment = "release 0.3.5"}).value();
  const std::size_t at = file.find("release 0.3.5");
  ASSERT_NE(at, std::string::npos);
  file.replace(at, 13, "release 9.9.9");
  EXPECT_EQ(verify_file(installer, base64_of(file), key).error(), SignatureFailure::comment_mismatch);
}

TEST_F(Signatures, malformed_signature_values_are_refused) {
  const std::string good_file = signer->sign_file(installer_file, {}).value();
  const std::string without_global = good_file.substr(0, good_file.rfind('\n', good_file.size() - 2) + 1);
  for (const auto& value : {std::string("not base64 at all!"), signature().substr(1), std::string(),
                            base64_of("untrusted comment: x\nRWQ=\ntrusted comment: y\nAAAA\n"),
                            base64_of(without_global)}) {
    EXPECT_EQ(verify_file(installer, value, key).error(), SignatureFailure::malformed_signature) << value;
  }
}

TEST_F(Signatures, malformed_public_keys_are_refused) {
  const std::string key_file = signer->public_key_file();
  const std::string key_line = key_file.substr(key_file.find('\n') + 1);
  for (const auto& text : {std::string(), std::string("RWQ"), key_line, base64_of(key_line),
                           base64_of("untrusted comment: key\nAAAA\n")}) {
    EXPECT_EQ(decode_public_key(text).error(), SignatureFailure::malformed_key) << text;
  }
}

}  // namespace
}  // namespace velmora::update
