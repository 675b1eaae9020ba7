// Update checks: ask the update feed whether a newer version exists, hold its installer to the
// trust rule (one host, one path per version), and record the outcome in the update state. Run in
// the background (30 s after start, then 6 h after the end of each check), by the command
// `check_updates` and from the tray item `updates`; one check or hand-off at a time.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "velmora/desktop/updates/update_state.hpp"
#include "velmora/runtime/task.hpp"
#include "velmora/update/updater.hpp"

namespace velmora::desktop {

inline constexpr std::chrono::seconds feed_time_limit{30};
inline constexpr std::chrono::seconds first_update_check_delay{30};
inline constexpr std::chrono::seconds update_check_period{21'600};

// The update facility as the application registered it at start (public key, certificate
// settings), the update host, and the check's time limit.
struct UpdateCheckSettings {
  update::FacilitySettings facility;
  std::string update_host;
  std::chrono::milliseconds time_limit = feed_time_limit;
};

// The update facility's registration (the update public key, and in development builds an extra
// CA beside the system store) and the update host, from the settings of the build.
UpdateCheckSettings update_check_settings();

// The feed address with a fresh random `t`: https://<host>/apps/Ferrowind/mount/latest.json?t=<uuid>.
std::string update_feed_url(std::string_view update_host);

// The trust rule: the offer's download URL, as parsed, is https on the update host (port 443 or
// none), without user, password, query or fragment, with exactly the path of the offered
// version's installer.
bool is_trusted_download_url(const UpdateOffer& offer, std::string_view update_host);

// One check: phase checking, then current, available or error. Refuses at once, changing
// nothing, while another check or a hand-off holds the operation lock.
runtime::Task<std::expected<void, std::string>> check_for_updates(Updates& updates, const EventSink& events,
                                                                  const UpdateCheckSettings& settings);

struct UpdateCheckLoopTiming {
  std::chrono::milliseconds first_delay = first_update_check_delay;
  std::chrono::milliseconds period = update_check_period;
};

// Runs forever: waits the first delay, then checks (results ignored) and waits the period after
// the end of each check. `find_updates` looks the update state up before every check.
runtime::Task<void> update_check_loop(std::function<std::shared_ptr<Updates>()> find_updates, EventSink events,
                                      UpdateCheckSettings settings, UpdateCheckLoopTiming timing = {});

}  // namespace velmora::desktop
