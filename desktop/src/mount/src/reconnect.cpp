#include "velmora/desktop/mount/reconnect.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace velmora::desktop {

ReconnectState initial_reconnect_state(Instant start) {
  ReconnectState reconnect;
  reconnect.next_attempt = start;
  return reconnect;
}

void clear_reconnect_texts(ReconnectState& reconnect) {
  reconnect.server.reset();
  reconnect.message.reset();
}

void reset_reconnect(ReconnectState& reconnect, Instant now) {
  reconnect.failures = 0;
  reconnect.message.reset();
  reconnect.next_attempt = now + reconnect_pause_after_reset;
}

std::chrono::seconds backoff_after(std::uint32_t earlier_failures) {
  const auto doublings = std::min(earlier_failures, most_backoff_doublings);
  return std::min(first_backoff_step * (1U << doublings), longest_backoff);
}

void record_failure(ReconnectState& reconnect, Instant now, std::string message) {
  reconnect.next_attempt = now + backoff_after(reconnect.failures);
  if (reconnect.failures != std::numeric_limits<std::uint32_t>::max()) ++reconnect.failures;
  reconnect.message = std::move(message);
}

}  // namespace velmora::desktop
