#include "velmora/desktop/state/desktop_state.hpp"

#include <gtest/gtest.h>

namespace velmora::desktop {
namespace {

TEST(EnsureRunning, refuses_while_stopping_is_set_and_only_then) {
  std::atomic<bool> stopping{false};
  EXPECT_TRUE(ensure_running(stopping));
  stopping = true;
  const auto refused = ensure_running(stopping);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The app is stopping or installing an update. Please wait.");
  stopping = false;
  EXPECT_TRUE(ensure_running(stopping));
}

}  // namespace
}  // namespace velmora::desktop
