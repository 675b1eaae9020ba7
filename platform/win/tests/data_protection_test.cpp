// On Linux this runs inside a private Secret Service session (with_secret_service.sh); on Windows
// against the system's data protection for the current user.
#include "velmora/win/data_protection.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#ifdef _WIN32
#include "test_support.hpp"
#endif

namespace velmora::win {
namespace {

TEST(DataProtection, protected_bytes_open_again_and_hide_the_content) {
  const std::string json = std::string(R"({"version":1,"refresh_token":"rt-)") + '\0' + "\xff\"}";
  auto sealed = protect_data(json);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->find("refresh_token"), std::string::npos);
  EXPECT_EQ(unprotect_data(*sealed), json);

  auto again = protect_data(json);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *sealed) << "every protection is made afresh";
  EXPECT_EQ(unprotect_data(""), std::unexpected(Error{error_code::invalid_data}));
  auto empty = protect_data("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(unprotect_data(*empty), "");
}

TEST(DataProtection, damaged_bytes_do_not_open) {
  auto sealed = protect_data("saved connection");
  ASSERT_TRUE(sealed);
  std::vector<std::size_t> positions{0, sealed->size() - 1};
#ifdef _WIN32
  // Wine checks the start and the signature at the end of a protected blob, but not every byte
  // between them, as Windows does.
  if (!testing::running_under_wine()) positions.push_back(30);
#else
  positions.push_back(30);
#endif
  for (std::size_t position : positions) {
    std::string damaged = *sealed;
    damaged[position] = static_cast<char>(damaged[position] ^ 0x01);
    EXPECT_EQ(unprotect_data(damaged), std::unexpected(Error{error_code::invalid_data})) << position;
  }
  EXPECT_FALSE(unprotect_data(sealed->substr(0, sealed->size() / 2)));
}

#ifndef _WIN32
constexpr std::size_t overhead = 24 + 16;  // nonce and authentication tag
constexpr const char* key_attributes = "purpose data-protection-key";

struct PipeCloser {
  void operator()(FILE* pipe) const { ::pclose(pipe); }
};

// GCC 12 warns falsely on moving a short std::string (GCC bug 109299).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
// What the Secret Service holds for the key, read by the desktop's own command-line client.
std::string stored_key() {
  std::unique_ptr<FILE, PipeCloser> lookup(::popen((std::string("secret-tool lookup ") + key_attributes).c_str(), "r"));
  std::string text;
  std::array<char, 256> buffer{};
  while (lookup && std::fgets(buffer.data(), buffer.size(), lookup.get()) != nullptr) text += buffer.data();
  return text;
}

void forget_key() { ASSERT_EQ(std::system((std::string("secret-tool clear ") + key_attributes).c_str()), 0); }
#pragma GCC diagnostic pop

TEST(DataProtection, protected_bytes_are_a_nonce_and_the_sealed_content) {
  auto sealed = protect_data("saved connection");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), std::string("saved connection").size() + overhead);
  EXPECT_EQ(unprotect_data(sealed->substr(0, overhead - 1)), std::unexpected(Error{error_code::invalid_data}));
}

TEST(DataProtection, the_key_is_created_once_and_kept_in_the_secret_service) {
  ASSERT_TRUE(protect_data("first use"));
  std::string key = stored_key();
  EXPECT_EQ(key.size(), 44U) << "32 bytes in base64";
  ASSERT_TRUE(protect_data("second use"));
  EXPECT_EQ(stored_key(), key);
}

TEST(DataProtection, bytes_protected_with_another_key_do_not_open) {
  auto sealed = protect_data("saved connection");
  ASSERT_TRUE(sealed);
  forget_key();
  EXPECT_EQ(unprotect_data(*sealed), std::unexpected(Error{error_code::invalid_data}));
  EXPECT_EQ(stored_key().size(), 44U) << "a new key was made";
}
#endif

}  // namespace
}  // namespace velmora::win
