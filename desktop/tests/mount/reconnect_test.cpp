/*
 * Checks the rules for when the next reconnect round is due and what each change to the state
 * keeps. The functions take the current time as an argument, so the tests use fixed instants and
 * never sleep. Resetting and clearing start from a filled state, while the back-off test applies
 * failure after failure to a fresh one.
 */
#include "velmora/desktop/mount/reconnect.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace velmora::desktop {
namespace {

using namespace std::chrono_literals;

// Gives every field a value unlike its initial one, so that a field wrongly cleared or wrongly
// kept shows up. The 40 s also differ from the 60 s that a reset sets.
ReconnectState a_busy_state(Instant at) {
  ReconnectState reconnect = initial_reconnect_state(at);
  reconnect.server = "srv";
  reconnect.message = "Cannot reach the server.";
  reconnect.next_attempt = at + 40s;
  reconnect.last_verified = at - 5s;
  reconnect.failures = 4;
  return reconnect;
}

TEST(ReconnectState, starts_with_nothing_to_remount_and_a_round_due_at_the_start) {
  const Instant start{123s};
  const auto reconnect = initial_reconnect_state(start);
  EXPECT_EQ(reconnect.server, std::nullopt);
  EXPECT_EQ(reconnect.message, std::nullopt);
  EXPECT_EQ(reconnect.next_attempt, start);
  EXPECT_EQ(reconnect.last_verified, std::nullopt);
  EXPECT_EQ(reconnect.failures, 0U);
}

TEST(ResetReconnect, clears_failures_and_message_and_waits_sixty_seconds_keeping_server_and_check) {
  const Instant now{1000s};
  auto reconnect = a_busy_state(now);
  reset_reconnect(reconnect, now);
  EXPECT_EQ(reconnect.failures, 0U);
  EXPECT_EQ(reconnect.message, std::nullopt);
  EXPECT_EQ(reconnect.next_attempt, now + 60s);
  EXPECT_EQ(reconnect.server, "srv");
  EXPECT_EQ(reconnect.last_verified, now - 5s);
}

TEST(ClearReconnectTexts, clears_server_and_message_keeping_the_timing) {
  const Instant now{1000s};
  auto reconnect = a_busy_state(now);
  clear_reconnect_texts(reconnect);
  EXPECT_EQ(reconnect.server, std::nullopt);
  EXPECT_EQ(reconnect.message, std::nullopt);
  EXPECT_EQ(reconnect.next_attempt, now + 40s);
  EXPECT_EQ(reconnect.last_verified, now - 5s);
  EXPECT_EQ(reconnect.failures, 4U);
}

TEST(RecordFailure, backs_off_five_ten_twenty_forty_then_sixty_seconds) {
  const Instant now{1000s};
  auto reconnect = initial_reconnect_state(now);
  // The wait starts at 5 s and doubles with each failure: the fourth gives 5 * 8 = 40 s, and the
  // fifth would give 80 s but is capped at 60 s.
  const std::chrono::seconds expected[] = {5s, 10s, 20s, 40s, 60s, 60s, 60s};
  for (std::uint32_t round = 0; round < std::size(expected); ++round) {
    record_failure(reconnect, now, "Round " + std::to_string(round) + " failed.");
    EXPECT_EQ(reconnect.next_attempt, now + expected[round]) << round;
    EXPECT_EQ(reconnect.failures, round + 1);
    EXPECT_EQ(reconnect.message, "Round " + std::to_string(round) + " failed.");
  }
}

TEST(RecordFailure, a_count_at_its_maximum_stays_there_and_still_waits_sixty_seconds) {
  const Instant now{1000s};
  auto reconnect = a_busy_state(now);
  // One more increment would wrap the unsigned count to 0, and the back-off would start again at
  // its shortest wait.
  reconnect.failures = std::numeric_limits<std::uint32_t>::max();
  record_failure(reconnect, now, "Still failing.");
  EXPECT_EQ(reconnect.failures, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(reconnect.next_attempt, now + 60s);
  EXPECT_EQ(reconnect.server, "srv");
}

}  // namespace
}  // namespace velmora::desktop
