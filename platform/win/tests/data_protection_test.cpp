// Runs inside a private Secret Service session (with_secret_service.sh).
#include "velmora/win/data_protection.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

namespace velmora::win {
namespace {

constexpr std::size_t overhead = 24 + 16;  // nonce and authentication tag
constexpr const char* key_attributes = "purpose data-protection-key";

struct PipeCloser {
  void operator()(FILE* pipe) const { ::pclose(pipe); }
};

// What the Secret Service holds for the key, read by the desktop's own command-line client.
std::string stored_key() {
  std::unique_ptr<FILE, PipeCloser> lookup(::popen((std::string("secret-tool lookup ") + key_attributes).c_str(), "r"));
  std::string text;
  std::array<char, 256> buffer{};
  while (lookup && std::fgets(buffer.data(), buffer.size(), lookup.get()) != nullptr) text += buffer.data();
  return text;
}

void forget_key() { ASSERT_EQ(std::system((std::string("secret-tool clear ") + key_attributes).c_str()), 0); }

TEST(DataProtection, protected_bytes_open_again_and_hide_the_content) {
  const std::string json = std::string(R"({"version":1,"refresh_token":"rt-)") + '\0' + "\xff\"}";
  auto sealed = protect_data(json);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), json.size() + overhead);
  EXPECT_EQ(sealed->find("refresh_token"), std::string::npos);
  EXPECT_EQ(unprotect_data(*sealed), json);

  auto again = protect_data(json);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *sealed) << "every protection takes a fresh nonce";
  EXPECT_EQ(unprotect_data(""), std::unexpected(Error{error_code::invalid_data}));
  auto empty = protect_data("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(unprotect_data(*empty), "");
}

TEST(DataProtection, the_key_is_created_once_and_kept_in_the_secret_service) {
  ASSERT_TRUE(protect_data("first use"));
  std::string key = stored_key();
  EXPECT_EQ(key.size(), 44U) << "32 bytes in base64";
  ASSERT_TRUE(protect_data("second use"));
  EXPECT_EQ(stored_key(), key);
}

TEST(DataProtection, damaged_bytes_do_not_open) {
  auto sealed = protect_data("saved connection");
  ASSERT_TRUE(sealed);
  for (std::size_t position : {std::size_t{0}, std::size_t{30}, sealed->size() - 1}) {
    std::string damaged = *sealed;
    damaged[position] = static_cast<char>(damaged[position] ^ 0x01);
    EXPECT_EQ(unprotect_data(damaged), std::unexpected(Error{error_code::invalid_data})) << position;
  }
  EXPECT_EQ(unprotect_data(sealed->substr(0, overhead - 1)), std::unexpected(Error{error_code::invalid_data}));
}

TEST(DataProtection, bytes_protected_with_another_key_do_not_open) {
  auto sealed = protect_data("saved connection");
  ASSERT_TRUE(sealed);
  forget_key();
  EXPECT_EQ(unprotect_data(*sealed), std::unexpected(Error{error_code::invalid_data}));
  EXPECT_EQ(stored_key().size(), 44U) << "a new key was made";
}

}  // namespace
}  // namespace velmora::win
