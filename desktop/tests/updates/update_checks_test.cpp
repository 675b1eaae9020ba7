#include "velmora/desktop/updates/update_checks.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <vector>

#include "velmora/http/url.hpp"
#include "velmora/runtime/runtime.hpp"
#include "test_support.hpp"
#include "velmora/testing/fake_update_host.hpp"

namespace velmora::desktop {
namespace {

using namespace std::chrono_literals;
using testing::FakeUpdateHost;
using testing::FeedMode;

constexpr std::string_view update_host = "updates.localhost";
constexpr std::string_view check_failed = "Could not check for updates. Check your connection and try again.";
constexpr std::string_view untrusted = "The update feed returned an unexpected installer location.";

std::string installer_url(std::string_view version, std::string_view origin = "https://updates.localhost") {
  return std::string(origin) + "/apps/Ferrowind/mount/releases/" + std::string(version) + "/FerrowindMount-" +
         std::string(version) + "-win-x64-setup.exe";
}

UpdateOffer an_offer(std::string_view version, const std::string& url) {
  return UpdateOffer{.version = *update::parse_version(version), .download_url = *http::parse_url(url), .signature = "c2ln"};
}

struct TrustCase {
  std::string_view name;
  std::string url;
  bool trusted;
};

class TrustRule : public ::testing::TestWithParam<TrustCase> {};

TEST_P(TrustRule, holds_the_download_url_to_the_update_host_and_the_version_path) {
  EXPECT_EQ(is_trusted_download_url(an_offer("0.3.5", GetParam().url), update_host), GetParam().trusted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrustRule,
    ::testing::Values(TrustCase{"the_installer_path", installer_url("0.3.5"), true},
                      TrustCase{"port_443_written_out", installer_url("0.3.5", "https://updates.localhost:443"), true},
                      TrustCase{"host_in_capitals", installer_url("0.3.5", "https://UPDATES.Localhost"), true},
                      TrustCase{"query", installer_url("0.3.5") + "?x=1", false},
                      TrustCase{"bare_question_mark", installer_url("0.3.5") + "?", false},
                      TrustCase{"fragment", installer_url("0.3.5") + "#top", false},
                      TrustCase{"bare_hash", installer_url("0.3.5") + "#", false},
                      TrustCase{"user_name", installer_url("0.3.5", "https://me@updates.localhost"), false},
                      TrustCase{"password_only", installer_url("0.3.5", "https://:pw@updates.localhost"), false},
                      TrustCase{"other_host", installer_url("0.3.5", "https://updates.localhost.example"), false},
                      TrustCase{"http", installer_url("0.3.5", "http://updates.localhost"), false},
                      TrustCase{"other_port", installer_url("0.3.5", "https://updates.localhost:8443"), false},
                      TrustCase{"other_version", installer_url("0.3.6"), false},
                      TrustCase{"dot_segments_leaving_the_folder",
                                "https://updates.localhost/apps/Ferrowind/mount/releases/0.3.5/../0.3.5/"
                                "FerrowindMount-0.3.5-win-x64-setup.exe/../x.exe",
                                false},
                      TrustCase{"dot_segments_normalised_to_the_path",
                                "https://updates.localhost/apps/Ferrowind/mount/releases/0.3.6/../0.3.5/"
                                "FerrowindMount-0.3.5-win-x64-setup.exe",
                                true},
                      TrustCase{"escaped_path_character",
                                "https://updates.localhost/apps/Ferrowind/mount/releases/0.3.5/"
                                "FerrowindMount%2D0.3.5-win-x64-setup.exe",
                                false}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST(UpdateFeedUrl, is_the_feed_address_with_a_fresh_uuid_each_time) {
  const std::string first = update_feed_url(update_host);
  const std::regex form(R"(https://updates\.localhost/apps/Ferrowind/mount/latest\.json\?t=[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
  EXPECT_TRUE(std::regex_match(first, form)) << first;
  EXPECT_NE(update_feed_url(update_host), first);
}

// The update state, the events it sent and the stand-in update host on port 443 (this test runs
// in a network namespace of its own).
class UpdateChecks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder.emplace();
    host.emplace(FakeUpdateHost::start({.port = 443, .host = std::string(update_host), .folder = folder->host()}).value());
  }

  static void TearDownTestSuite() {
    host.reset();
    folder.reset();
  }

  void SetUp() override {
    host->set_feed(FeedMode::offer);
    host->set_feed_document(std::nullopt);
    updates = initial_update_state([this](std::string text) { labels.push_back(std::move(text)); },
                                   win::Environment::process().with_variable("LOCALAPPDATA", (folder->host() / "local").string()));
  }

  UpdateCheckSettings settings() const {
    return {.facility = {.public_key = host->public_key(), .extra_ca_file = host->ca_file()},
            .update_host = std::string(update_host),
            .time_limit = 10s};
  }

  EventSink sink() {
    return [this](std::string_view, const nlohmann::ordered_json& payload) {
      std::lock_guard lock(events_lock);
      phases.push_back(payload["phase"].get<std::string>());
    };
  }

  std::expected<void, std::string> check() { return runtime.block_on(check_for_updates(*updates, sink(), settings())); }

  // A feed document offering `version` with its trusted installer address unless told otherwise.
  static std::string document(std::string_view version, const std::string& url, std::string_view extra = "") {
    return R"({"version": ")" + std::string(version) + R"(", "platforms": {"windows-x86_64": {"url": ")" + url +
           R"(", "signature": "c2ln"}})" + std::string(extra) + "}";
  }

  void expect_offer(std::string_view version) {
    const auto status = current_update_status(*updates);
    EXPECT_EQ(status.phase, UpdatePhase::available);
    EXPECT_EQ(status.version, version);
    EXPECT_EQ(status.message, "Ferrowind Mount " + std::string(version) + " is available.");
    std::lock_guard lock(updates->pending_lock);
    ASSERT_TRUE(updates->pending);
    EXPECT_EQ(updates->pending->version.text(), version);
  }

  inline static std::optional<win::testing::TemporaryFolder> folder;
  inline static std::optional<FakeUpdateHost> host;
  runtime::Runtime runtime;
  std::shared_ptr<Updates> updates;
  std::vector<std::string> labels;
  std::mutex events_lock;
  std::vector<std::string> phases;
};

TEST_F(UpdateChecks, a_newer_trusted_release_is_available_and_offered_in_the_tray) {
  ASSERT_TRUE(check());
  expect_offer("0.3.5");
  EXPECT_EQ(labels, (std::vector<std::string>{"Checking for updates…", "Update to 0.3.5…"}));
  EXPECT_EQ(phases, (std::vector<std::string>{"checking", "available"}));
}

TEST_F(UpdateChecks, no_content_means_the_latest_version_and_clears_an_earlier_offer) {
  ASSERT_TRUE(check());
  host->set_feed(FeedMode::no_content);
  ASSERT_TRUE(check());
  const auto status = current_update_status(*updates);
  EXPECT_EQ(status.phase, UpdatePhase::current);
  EXPECT_EQ(status.message, "You’re using the latest version.");
  EXPECT_FALSE(status.version);
  EXPECT_FALSE(updates->pending);
  EXPECT_EQ(labels.back(), "Check for updates…");
}

TEST_F(UpdateChecks, versions_not_newer_than_the_installed_one_are_current_and_build_metadata_breaks_the_tie) {
  for (const auto version : {"0.3.4", "v0.3.4-rc.1", "0.3.3"}) {
    host->set_feed_document(document(version, installer_url("0.3.4")));
    ASSERT_TRUE(check()) << version;
    EXPECT_EQ(current_update_status(*updates).phase, UpdatePhase::current) << version;
  }
  host->set_feed_document(document("0.3.4+2", installer_url("0.3.4+2")));
  ASSERT_TRUE(check());
  expect_offer("0.3.4+2");
}

TEST_F(UpdateChecks, failed_checks_end_in_error_and_keep_the_earlier_offer) {
  ASSERT_TRUE(check());
  struct Failing {
    std::optional<FeedMode> mode;
    std::optional<std::string> document;
    std::string_view sentence;
  };
  const Failing cases[] = {
      {FeedMode::not_found, std::nullopt, check_failed},
      {FeedMode::server_error, std::nullopt, check_failed},
      {FeedMode::bad_json, std::nullopt, check_failed},
      {std::nullopt, document("0.3.6", installer_url("0.3.6"), R"(, "pub_date": "yesterday")"), check_failed},
      {std::nullopt, R"({"version": "0.3.4", "platforms": {"linux-x86_64": {"url": "https://x/y", "signature": "s"}}})",
       check_failed},
      {std::nullopt, document("0.3.6", installer_url("0.3.6", "https://elsewhere.localhost")), untrusted},
      {std::nullopt, document("0.3.6", installer_url("0.3.6") + "?"), untrusted},
  };
  for (const auto& failing : cases) {
    host->set_feed(failing.mode.value_or(FeedMode::offer));
    host->set_feed_document(failing.document);
    const auto checked = check();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), failing.sentence) << failing.document.value_or("");
    const auto status = current_update_status(*updates);
    EXPECT_EQ(status.phase, UpdatePhase::error);
    EXPECT_EQ(status.message, failing.sentence);
    EXPECT_EQ(status.version, "0.3.5");
    EXPECT_EQ(labels.back(), "Update to 0.3.5…");
    std::lock_guard lock(updates->pending_lock);
    EXPECT_EQ(updates->pending->version.text(), "0.3.5");
  }
}

TEST_F(UpdateChecks, a_check_while_another_operation_runs_is_refused_without_a_phase_change_or_event) {
  auto operation = updates->operation_lock.try_lock();
  ASSERT_TRUE(operation);
  const auto checked = check();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "An update operation is already running.");
  EXPECT_EQ(current_update_status(*updates).phase, UpdatePhase::idle);
  EXPECT_TRUE(phases.empty());
  EXPECT_TRUE(labels.empty());
}

TEST_F(UpdateChecks, the_feed_request_names_a_fresh_t_each_time_and_its_headers_exactly) {
  const std::size_t before = host->requests().size();
  ASSERT_TRUE(check());
  ASSERT_TRUE(check());
  const auto requests = host->requests();
  ASSERT_EQ(requests.size(), before + 2);
  const auto& first = requests[before];
  EXPECT_TRUE(first.target.starts_with("/apps/Ferrowind/mount/latest.json?t=")) << first.target;
  EXPECT_NE(first.target, requests[before + 1].target);
  EXPECT_EQ(first.header("User-Agent"), "Ferrowind-Mount/0.3.4");
  EXPECT_EQ(first.header("Accept"), "application/json");
}

TEST_F(UpdateChecks, a_feed_the_facility_cannot_address_fails_to_configure) {
  auto unusable = settings();
  unusable.update_host = "bad host";
  const auto checked = runtime.block_on(check_for_updates(*updates, sink(), unusable));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "Cannot configure the update feed.");
  EXPECT_EQ(current_update_status(*updates).phase, UpdatePhase::error);
}

TEST_F(UpdateChecks, the_loop_checks_after_its_first_delay_and_again_after_each_period) {
  const std::size_t before = host->requests().size();
  {
    runtime::Runtime loop_runtime;
    loop_runtime.spawn(update_check_loop([this] { return updates; }, sink(), settings(), {.first_delay = 50ms, .period = 200ms}));
    EXPECT_TRUE(host->wait_for_requests(before + 2, 30s));
  }
  std::lock_guard lock(events_lock);
  ASSERT_GE(phases.size(), 3U);
  EXPECT_EQ(std::vector<std::string>(phases.begin(), phases.begin() + 3),
            (std::vector<std::string>{"checking", "available", "checking"}));
}

}  // namespace
}  // namespace velmora::desktop
