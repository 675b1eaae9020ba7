#include <gtest/gtest.h>

#include "test_support.hpp"
#include "velmora/win/data_protection.hpp"

namespace velmora::win {
namespace {

TEST(DataProtection, fails_when_no_secret_service_can_be_reached) {
  testing::TemporaryFolder folder;
  testing::ScopedVariable bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder.host() / "no-bus").string());
  EXPECT_EQ(protect_data("x"), std::unexpected(Error{error_code::service_not_active}));
  EXPECT_EQ(unprotect_data(std::string(64, 'x')), std::unexpected(Error{error_code::service_not_active}));
}

}  // namespace
}  // namespace velmora::win
