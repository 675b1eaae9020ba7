#include "velmora/desktop/updates/update_checks.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <utility>

#include "velmora/desktop/build_settings.hpp"
#include "velmora/http/form.hpp"
#include "velmora/http/url.hpp"
#include "velmora/runtime/runtime.hpp"
#include "velmora/win/random.hpp"

namespace velmora::desktop {
namespace {

constexpr std::string_view feed_path = "/apps/Ferrowind/mount/latest.json";
constexpr std::string_view release_path = "/apps/Ferrowind/mount/releases/";
constexpr std::string_view feed_nonce_name = "t";
constexpr std::uint16_t https_port = 443;

constexpr std::string_view checking_text = "Checking for updates…";
constexpr std::string_view latest_text = "You’re using the latest version.";
constexpr std::string_view feed_not_configured_text = "Cannot configure the update feed.";
constexpr std::string_view requests_not_configured_text = "Cannot configure update requests.";
constexpr std::string_view updater_not_built_text = "Cannot initialize the updater.";
constexpr std::string_view check_failed_text = "Could not check for updates. Check your connection and try again.";
constexpr std::string_view untrusted_location_text = "The update feed returned an unexpected installer location.";

std::string available_text(std::string_view version) {
  return "Ferrowind Mount " + std::string(version) + " is available.";
}

std::string user_agent() { return "Ferrowind-Mount/" + std::string(product_version); }

std::string installer_path(std::string_view version) {
  return std::string(release_path) + std::string(version) + "/FerrowindMount-" + std::string(version) +
         "-win-x64-setup.exe";
}

// Step 3: the facility for this check.
std::expected<update::Updater, std::string> prepare_updater(const UpdateCheckSettings& settings) {
  update::UpdaterBuilder builder(settings.facility);
  if (!builder.endpoint(update_feed_url(settings.update_host))) {
    return std::unexpected(std::string(feed_not_configured_text));
  }
  builder.time_limit(settings.time_limit);
  if (!builder.header("User-Agent", user_agent())) return std::unexpected(std::string(requests_not_configured_text));
  auto updater = builder.build();
  if (!updater) return std::unexpected(std::string(updater_not_built_text));
  return std::move(*updater);
}

// Steps 3 to 5: the offer of a feed that passed the trust rule, or none.
runtime::Task<std::expected<std::optional<UpdateOffer>, std::string>> read_feed(const UpdateCheckSettings& settings) {
  auto updater = prepare_updater(settings);
  if (!updater) co_return std::unexpected(std::move(updater.error()));
  static const update::Version installed = *update::parse_version(product_version);
  std::expected<std::optional<UpdateOffer>, update::CheckError> found =
      std::unexpected(update::CheckError{update::CheckFailure::transfer_failed});
  try {
    found = co_await runtime::spawn_blocking([&updater] { return updater->check(installed, update::windows_x86_64); });
  } catch (const std::exception&) {
    // Out of memory, say: the check fails like any other.
  }
  if (!found) co_return std::unexpected(std::string(check_failed_text));
  if (*found && !is_trusted_download_url(**found, settings.update_host)) {
    co_return std::unexpected(std::string(untrusted_location_text));
  }
  co_return std::move(*found);
}

// Step 6: the version, the offer and the phase.
void record_offer(Updates& updates, const EventSink& events, std::optional<UpdateOffer> offer) {
  std::optional<std::string> version;
  if (offer) version = offer->version.text();
  {
    std::lock_guard lock(updates.status_lock);
    updates.status.version = version;
  }
  {
    std::lock_guard lock(updates.pending_lock);
    updates.pending = std::move(offer);
  }
  if (version) {
    set_update_phase(updates, events, UpdatePhase::available, available_text(*version));
  } else {
    set_update_phase(updates, events, UpdatePhase::current, std::string(latest_text));
  }
}

}  // namespace

UpdateCheckSettings update_check_settings() {
  BuildSettings settings = build_settings();
  std::optional<std::filesystem::path> extra_ca_file;
  if (settings.extra_ca_file) extra_ca_file = *settings.extra_ca_file;
  return {.facility = {.public_key = std::move(settings.update_public_key), .extra_ca_file = std::move(extra_ca_file)},
          .update_host = std::move(settings.update_host),
          .time_limit = feed_time_limit};
}

std::string update_feed_url(std::string_view update_host) {
  const std::string address = "https://" + std::string(update_host) + std::string(feed_path);
  auto url = http::parse_url(address);
  if (!url) return address;  // the facility refuses it
  const std::array<http::FormField, 1> nonce = {{{std::string(feed_nonce_name), win::new_uuid_v4()}}};
  return http::with_query(std::move(*url), nonce).text();
}

bool is_trusted_download_url(const UpdateOffer& offer, std::string_view update_host) {
  const http::Url& url = offer.download_url;
  const std::string version = offer.version.text();
  return url.scheme == "https" && url.host && *url.host == update_host &&
         (!url.port || *url.port == https_port) && url.user.empty() && !url.password && !url.query &&
         !url.fragment && url.path == installer_path(version);
}

runtime::Task<std::expected<void, std::string>> check_for_updates(Updates& updates, const EventSink& events,
                                                                  const UpdateCheckSettings& settings) {
  // 1. Only one check or hand-off at a time.
  auto operation = updates.operation_lock.try_lock();
  if (!operation) co_return std::unexpected(std::string(update_operation_running_text));

  // 2.
  set_update_phase(updates, events, UpdatePhase::checking, std::string(checking_text));

  // 3. to 5.
  auto offer = co_await read_feed(settings);
  if (!offer) {
    // 7. A failed check leaves the version and the offer as they were.
    set_update_phase(updates, events, UpdatePhase::error, offer.error());
    co_return std::unexpected(std::move(offer.error()));
  }

  // 6.
  record_offer(updates, events, std::move(*offer));
  // 8. The operation lock is released when `operation` goes.
  co_return std::expected<void, std::string>{};
}

runtime::Task<void> update_check_loop(std::function<std::shared_ptr<Updates>()> find_updates, EventSink events,
                                      UpdateCheckSettings settings, UpdateCheckLoopTiming timing) {
  co_await runtime::sleep_for(timing.first_delay);
  for (;;) {
    if (const auto updates = find_updates()) (void)co_await check_for_updates(*updates, events, settings);
    co_await runtime::sleep_for(timing.period);
  }
}

}  // namespace velmora::desktop
