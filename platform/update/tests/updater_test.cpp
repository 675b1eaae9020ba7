#include "velmora/update/updater.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "velmora/testing/fake_update_host.hpp"

namespace velmora::update {
namespace {

using namespace std::chrono_literals;
using testing::FakeUpdateHost;
using testing::FeedMode;
using testing::InstallerMode;

const Version installed = *parse_version("0.3.4");
constexpr std::string_view user_agent = "Ferrowind-Mount/0.3.4";

class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-updater-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder = pattern;
    host.emplace(FakeUpdateHost::start({.port = 0, .folder = folder}).value());
  }

  static void TearDownTestSuite() {
    host.reset();
    std::filesystem::remove_all(folder);
  }

  void SetUp() override {
    host->set_feed_document(std::nullopt);
    host->set_feed(FeedMode::offer);
    host->set_installer(InstallerMode::prehashed);
  }

  static std::expected<Updater, SetupFailure> updater(std::chrono::milliseconds limit = 30s,
                                                     bool trust_test_ca = true) {
    UpdaterBuilder builder({.public_key = host->public_key(),
                            .extra_ca_file = trust_test_ca ? std::optional(host->ca_file()) : std::nullopt});
    EXPECT_TRUE(builder.endpoint(host->feed_url()));
    builder.time_limit(limit);
    EXPECT_TRUE(builder.header("User-Agent", std::string(user_agent)));
    return builder.build();
  }

  static UpdateOffer offer() { return updater()->check(installed, windows_x86_64).value().value(); }

  inline static std::filesystem::path folder;
  inline static std::optional<FakeUpdateHost> host;
};

TEST_F(UpdaterTest, a_newer_release_becomes_an_offer_and_the_feed_request_carries_exactly_its_headers) {
  const std::size_t before = host->requests().size();
  const auto found = updater()->check(installed, windows_x86_64);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->version.text(), "0.3.5");
  EXPECT_EQ((*found)->download_url.text(), host->installer_url());
  EXPECT_FALSE((*found)->time_limit);
  ASSERT_EQ((*found)->headers.size(), 1U);
  EXPECT_EQ((*found)->headers[0].value, user_agent);

  const auto request = host->requests().at(before);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.header("User-Agent"), user_agent);
  EXPECT_EQ(request.header("Accept"), "application/json");
  for (const auto& field : request.headers) {
    EXPECT_TRUE(field.name == "Host" || field.name == "User-Agent" || field.name == "Accept") << field.name;
  }
}

TEST_F(UpdaterTest, a_release_that_is_not_newer_is_no_offer) {
  const auto found = updater()->check(*parse_version("0.3.5"), windows_x86_64);
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
}

struct FeedCase {
  std::string_view name;
  FeedMode mode;
  std::optional<CheckFailure> failure;  // none: the check ends without an offer
  // Short only where the answer never ends; elsewhere room for a loaded machine.
  std::chrono::milliseconds time_limit = 30s;
};

class FeedAnswers : public UpdaterTest, public ::testing::WithParamInterface<FeedCase> {};

TEST_P(FeedAnswers, end_the_check_as_the_answer_table_says) {
  host->set_feed(GetParam().mode);
  const auto found = updater(GetParam().time_limit)->check(installed, windows_x86_64);
  if (!GetParam().failure) {
    ASSERT_TRUE(found);
    EXPECT_FALSE(*found);
  } else {
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().failure, *GetParam().failure);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FeedAnswers,
                         ::testing::Values(FeedCase{"no_content", FeedMode::no_content, std::nullopt},
                                           FeedCase{"not_found", FeedMode::not_found, CheckFailure::bad_status},
                                           FeedCase{"server_error", FeedMode::server_error, CheckFailure::bad_status},
                                           FeedCase{"bad_json", FeedMode::bad_json, CheckFailure::bad_document},
                                           FeedCase{"broken_body", FeedMode::broken, CheckFailure::transfer_failed},
                                           FeedCase{"slow_body", FeedMode::slow, CheckFailure::timed_out, 1500ms},
                                           FeedCase{"endless_body", FeedMode::endless, CheckFailure::too_large},
                                           FeedCase{"not_http", FeedMode::not_http, CheckFailure::transfer_failed}),
                         [](const auto& tested) { return std::string(tested.param.name); });

TEST_F(UpdaterTest, a_feed_document_longer_than_the_limit_fails_the_check) {
  host->set_feed_document(std::string(feed_document_limit + 1, ' '));
  const auto found = updater()->check(installed, windows_x86_64);
  host->set_feed_document(std::nullopt);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().failure, CheckFailure::too_large);
}

TEST_F(UpdaterTest, certificates_are_checked_against_the_system_store) {
  const auto found = updater(30s, false)->check(installed, windows_x86_64);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().failure, CheckFailure::connect_failed);
}

TEST_F(UpdaterTest, the_download_hands_on_every_piece_and_the_installer_verifies) {
  const auto release = offer();
  const std::size_t before = host->requests().size();
  std::uint64_t received = 0;
  std::optional<std::uint64_t> announced;
  const auto on_chunk = [&](std::string_view piece, std::optional<std::uint64_t> length) {
    received += piece.size();
    announced = length;
  };
  // An installer of exactly the size limit is taken.
  const auto installer = updater()->download(release, on_chunk, host->installer().size());
  ASSERT_TRUE(installer);
  EXPECT_EQ(*installer, host->installer());
  EXPECT_EQ(received, host->installer().size());
  EXPECT_EQ(announced, host->installer().size());
  EXPECT_EQ(host->requests().at(before).header("Accept"), "application/octet-stream");
  EXPECT_EQ(host->requests().at(before).header("User-Agent"), user_agent);
  EXPECT_TRUE(updater()->verify(*installer, release));
}

TEST_F(UpdaterTest, legacy_signatures_verify_and_another_key_is_refused) {
  host->set_installer(InstallerMode::legacy);
  const auto legacy = offer();
  EXPECT_TRUE(updater()->verify(host->installer(), legacy));
  host->set_installer(InstallerMode::wrong_key);
  EXPECT_EQ(updater()->verify(host->installer(), offer()).error(), SignatureFailure::wrong_key);
}

TEST_F(UpdaterTest, failed_downloads_are_told_apart) {
  auto release = offer();
  struct Case {
    std::string_view name;
    InstallerMode mode;
    std::uint64_t size_limit;
    DownloadFailure failure;
    std::uint64_t most_handed_on;  // bytes handed to the chunk handler at most
    std::chrono::milliseconds time_limit = 30s;
  };
  const std::uint64_t installer_size = host->installer().size();
  const std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {"not found", InstallerMode::not_found, installer_size_limit, DownloadFailure::bad_status, 0},
      {"broken", InstallerMode::broken, installer_size_limit, DownloadFailure::transfer_failed, unlimited},
      {"slow", InstallerMode::slow, installer_size_limit, DownloadFailure::timed_out, unlimited, 1500ms},
      // Refused on the announcement alone: its trickling body would outlast the time limit.
      {"announced above the limit", InstallerMode::oversized, installer_size_limit, DownloadFailure::too_large, 0},
      {"announced one byte above", InstallerMode::prehashed, installer_size - 1, DownloadFailure::too_large, 0},
      {"unannounced and endless", InstallerMode::endless, 64 * 1024, DownloadFailure::too_large, 64 * 1024},
  };
  for (const auto& [name, mode, size_limit, failure, most_handed_on, time_limit] : cases) {
    host->set_installer(mode);
    release.time_limit = time_limit;
    std::uint64_t handed_on = 0;
    const auto installer = updater()->download(
        release, [&](std::string_view piece, std::optional<std::uint64_t>) { handed_on += piece.size(); }, size_limit);
    ASSERT_FALSE(installer) << name;
    EXPECT_EQ(installer.error(), failure) << name;
    EXPECT_LE(handed_on, most_handed_on) << name;
  }
}

TEST(UpdaterBuilder, refuses_endpoints_headers_and_settings_it_cannot_use) {
  UpdaterBuilder builder({.public_key = "", .extra_ca_file = std::nullopt});
  EXPECT_FALSE(builder.build());  // no endpoint yet
  for (const auto url : {"http://updates.localhost/latest.json", "updates.localhost/latest.json", ""}) {
    EXPECT_EQ(builder.endpoint(url).error(), SetupFailure::endpoint_refused) << url;
  }
  EXPECT_EQ(builder.header("User-Agent", "a\r\nX-Injected: 1").error(), SetupFailure::header_refused);
  EXPECT_EQ(builder.header("User Agent", "a").error(), SetupFailure::header_refused);
  EXPECT_TRUE(builder.endpoint("https://updates.localhost/latest.json?t=1"));
  EXPECT_TRUE(builder.build());

  UpdaterBuilder unreadable_ca({.public_key = "", .extra_ca_file = "/nonexistent/ca.pem"});
  EXPECT_TRUE(unreadable_ca.endpoint("https://updates.localhost/latest.json"));
  EXPECT_EQ(unreadable_ca.build().error(), SetupFailure::build_failed);
}

}  // namespace
}  // namespace velmora::update
