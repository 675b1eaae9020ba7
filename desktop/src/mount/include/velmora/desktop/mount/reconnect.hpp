// What the background connection loop works from (`ReconnectState`, held in `DesktopState`) and
// the two resets that the commands apply to it under the `Desktop` mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace velmora::desktop {

using Instant = std::chrono::steady_clock::time_point;

// How long `reset_reconnect` puts off the next round of the connection loop.
inline constexpr std::chrono::seconds reconnect_pause_after_reset{60};

// The back-off after a failure: the first step, doubled once per earlier consecutive failure at
// most this many times, and never longer than the cap (5, 10, 20, 40, 60, 60 ... s).
inline constexpr std::chrono::seconds first_backoff_step{5};
inline constexpr std::uint32_t most_backoff_doublings = 4;
inline constexpr std::chrono::seconds longest_backoff{60};

struct ReconnectState {
  std::optional<std::string> server;   // the server the loop remounts when nothing is mounted
  std::optional<std::string> message;  // the connection message shown to the user
  Instant next_attempt;                // the loop's next round is due at or after this
  std::optional<Instant> last_verified;
  std::uint32_t failures = 0;  // consecutive failed rounds
};

// The state at start: nothing to remount, no message, first round due at `start`.
ReconnectState initial_reconnect_state(Instant start);

// Forgets the server to remount and the message; the timing fields stay.
void clear_reconnect_texts(ReconnectState& reconnect);

// No failures, no message, next round 60 s after `now`; `server` and `last_verified` stay.
void reset_reconnect(ReconnectState& reconnect, Instant now);

// The wait before the next attempt after a failure, given the failures counted before it.
std::chrono::seconds backoff_after(std::uint32_t earlier_failures);

// A failure at `now`: the next attempt after the back-off, one more failure (the count stays at
// its maximum once there) and `message` as the connection message.
void record_failure(ReconnectState& reconnect, Instant now, std::string message);

}  // namespace velmora::desktop
