#include "velmora/desktop/mount/health.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "velmora/desktop/state/desktop_state.hpp"
#include "velmora/runtime/runtime.hpp"
#include "velmora/testing/fake_server_health.hpp"

namespace velmora::desktop {
namespace {

using namespace std::chrono_literals;
using testing::FakeServerHealth;
using testing::HealthMode;
using Report = std::expected<nlohmann::ordered_json, std::string>;

constexpr std::string_view server_suffix = ".servers.localhost";
// Short enough for a test, long enough for a TLS handshake on a loaded machine.
constexpr auto short_limit = 2s;

Server alpha() { return Server{"alpha", "Alpha", "alpha.servers.localhost", "alpha-key", "alpha-secret"}; }

std::unexpected<std::string> refused(std::string_view text) { return std::unexpected(std::string(text)); }

// The stand-in health endpoint on port 50000 (the tests run in a network namespace of their own),
// knowing alpha's mount key and secret.
class HealthTest : public ::testing::Test {
 protected:
  HealthOptions options(std::chrono::milliseconds limit = health_time_limit) const {
    return HealthOptions{.time_limit = limit, .server_host_suffix = std::string(server_suffix),
                         .extra_ca_file = health_.ca_file()};
  }

  FakeServerHealth health_ =
      FakeServerHealth::start({.accepted = {{"alpha-key", "alpha-secret"}}, .slow_delay = short_limit * 3}).value();
};

TEST_F(HealthTest, a_healthy_server_answers_its_document_unchanged_to_the_mount_key_and_secret) {
  const Report report = fetch_health(alpha(), options());
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->dump(), testing::healthy_document());

  const auto requests = health_.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/health");
  EXPECT_EQ(requests[0].header("x-api-key"), "alpha-key");
  EXPECT_EQ(requests[0].header("x-api-secret"), "alpha-secret");
  EXPECT_EQ(requests[0].header("User-Agent"), std::nullopt);
}

struct FaultCase {
  std::string name;
  HealthMode mode;
  std::string_view text;
};

class HealthFaults : public HealthTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(HealthFaults, each_fault_has_its_sentence) {
  health_.set_mode(GetParam().mode);
  EXPECT_EQ(fetch_health(alpha(), options(short_limit)), refused(GetParam().text));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HealthFaults,
    ::testing::Values(
        FaultCase{"older_server", HealthMode::not_found, "Update this server to report server health and capacity."},
        FaultCase{"unavailable", HealthMode::unavailable, "The server is unavailable or denied the health check."},
        FaultCase{"html_page", HealthMode::html, "The server returned invalid health information."},
        FaultCase{"endless_body", HealthMode::trickle, "The server returned invalid health information."},
        FaultCase{"too_slow", HealthMode::slow, "The server is not responding."},
        FaultCase{"not_http", HealthMode::not_http, "The server is not responding."}),
    [](const auto& test_case) { return test_case.param.name; });

TEST_F(HealthTest, wrong_credentials_an_invalid_host_and_an_unusable_client_are_refused) {
  Server stranger = alpha();
  stranger.secret = "guessed";
  EXPECT_EQ(fetch_health(stranger, options()), refused("The server is unavailable or denied the health check."));

  Server elsewhere = alpha();
  elsewhere.host = "alpha.example.com";
  EXPECT_EQ(fetch_health(elsewhere, options()), refused("The account returned an invalid server hostname."));
  EXPECT_TRUE(health_.requests().size() == 1U) << "nothing is sent to a host outside the suffix";

  HealthOptions broken = options();
  broken.extra_ca_file = "/nonexistent/ca.pem";
  EXPECT_EQ(fetch_health(alpha(), broken), refused("Cannot initialize health check."));
}

TEST_F(HealthTest, deeply_nested_json_or_bytes_after_a_document_are_not_health_information) {
  const std::string bodies[] = {
      std::string(100'000, '[') + std::string(100'000, ']'),
      std::string("{\"status\":\"healthy\"}\0{\"more\":1}", 31),
  };
  for (const auto& body : bodies) {
    health_.handle("/health", [body](const testing::ReceivedRequest&) { return testing::Answer{.status = 200, .body = body}; });
    EXPECT_EQ(fetch_health(alpha(), options()), refused("The server returned invalid health information."))
        << body.substr(0, 30);
  }
}

TEST_F(HealthTest, the_command_without_a_mount_answers_that_nothing_is_mounted) {
  // Settings{} rather than bare braces, for which GCC 12 at -O3 warns falsely that the clean-up after
  // a later member's initializer has thrown reads an unset string.
  DesktopState state{new_account_client().value(), Settings{}, initial_reconnect_state(runtime::Clock::now()), true};
  Desktop desktop("C:\\data", std::move(state), Arguments{});
  runtime::Runtime runtime;
  EXPECT_EQ(runtime.block_on(mounted_server_health(desktop, options())), refused("No server is mounted."));
  EXPECT_TRUE(health_.requests().empty());
}

}  // namespace
}  // namespace velmora::desktop
