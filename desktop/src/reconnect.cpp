#include "reconnect.hpp"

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

}  // namespace velmora::desktop
