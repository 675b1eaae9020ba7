// Measures the two costs of the connection that matter to a user, outside the test suite:
//   connect  the time from `connect_server` to a ready mount against the stand-in service and the
//            stand-in mount program, minus the stand-in's own readiness delay (our overhead)
//   idle     the processor time an idle `connection_loop` uses over 60 s (ticks that are not due)
// Run it inside a Secret Service session, from a build without sanitizers:
//   platform/win/tests/with_secret_service.sh <build>/desktop/velmora_connection_benchmark connect|idle
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "account_fixture.hpp"
#include "connection.hpp"
#include "main.hpp"
#include "velmora/desktop/account/service_requests.hpp"
#include "test_support.hpp"
#include "velmora/runtime/runtime.hpp"
#include "velmora/win/paths.hpp"

namespace velmora::desktop::test {
namespace {

using namespace std::chrono_literals;
using Milliseconds = std::chrono::duration<double, std::milli>;

constexpr auto stand_in_ready_delay = 200ms;
constexpr int connect_rounds = 30;
constexpr auto idle_span = 60s;

// Counts the processor time of all threads of the process, so work done on a runtime thread is
// included, while time spent sleeping adds nothing.
double processor_seconds() {
  timespec used{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

Settings bench_settings(const win::testing::TemporaryFolder& folder) {
  Settings settings;
  settings.cache_directory = folder.windows("cache");
  settings.drive = "M:";
  return settings;
}

// Times one connect. The clock starts once the state lock is held, so waiting for the lock is not
// counted, and it is read again before the mount is stopped, so teardown is not counted either.
// Stopping the mount here lets the next round connect afresh.
runtime::Task<Milliseconds> timed_connect(const ConnectionContext& context, Desktop& desktop) {
  auto state = co_await desktop.state.lock();
  const auto start = std::chrono::steady_clock::now();
  auto connected = co_await connect_server(context, desktop, *state, "alpha");
  const auto took = std::chrono::steady_clock::now() - start;
  if (!connected) std::fprintf(stderr, "connect failed: %s\n", connected.error().c_str());
  (void)co_await stop_mount(state->mount);
  co_return Milliseconds(took);
}

int measure_connect() {
  win::testing::TemporaryFolder folder;
  win::testing::ScopedVariable drives("VELMORA_DRIVES_DIR", (folder.host() / "drives").string());
  win::testing::ScopedVariable behaviour("VELMORA_FAKE_MOUNT_BEHAVIOUR",
                                         "ready-delay-ms=" + std::to_string(stand_in_ready_delay.count()));
  std::filesystem::create_directories(folder.host() / "data");
  FakeService service = start_service();
  AccountOptions options{.service_host = service.service_host(),
                         .server_host_suffix = ".servers.localhost",
                         .extra_ca_file = service.ca_file().string()};
  AccountClient client =
      signed_in_alpha_client(service, new_account_client(options).value(), folder.windows("data"));
  // Without a server list there is nothing to time, so the run ends with status 1 before the first
  // round.
  if (!list_servers(client)) return 1;

  // Declared before `desktop`, so it is destroyed after it.
  runtime::Runtime runtime;
  Desktop desktop(folder.windows("data"),
                  DesktopState{std::move(client), bench_settings(folder),
                               initial_reconnect_state(std::chrono::steady_clock::now()), true},
                  Arguments{});
  ConnectionContext context;
  context.events.mount_error = [](const std::string&) {};
  // Names the test executable in place of this benchmark's own path.
  context.environment = win::Environment::process().with_executable_path(
      *win::windows_path(std::filesystem::path(VELMORA_TEST_EXECUTABLE)));

  std::vector<double> overheads;
  for (int round = 0; round < connect_rounds; ++round) {
    const Milliseconds took = runtime.block_on(timed_connect(context, desktop));
    // Both sides are subtracted as fractional milliseconds: a connect that took 212.5 ms leaves
    // 12.5 ms of overhead.
    overheads.push_back((took - stand_in_ready_delay).count());
  }
  // Sorting puts the minimum first and the maximum last. With 30 rounds the median is element 15,
  // the upper of the two middle values, not their average.
  std::sort(overheads.begin(), overheads.end());
  const double mean = std::accumulate(overheads.begin(), overheads.end(), 0.0) / static_cast<double>(overheads.size());
  std::printf("connect overhead over %d connects (ms, readiness delay of %lld ms taken off): "
              "min %.1f median %.1f mean %.1f max %.1f\n",
              connect_rounds, static_cast<long long>(stand_in_ready_delay.count()), overheads.front(),
              overheads[overheads.size() / 2], mean, overheads.back());
  return 0;
}

int measure_idle() {
  win::testing::TemporaryFolder folder;
  AccountClient client = new_account_client(AccountOptions{.service_host = "localhost:9",
                                                           .server_host_suffix = ".servers.localhost"})
                             .value();
  // The issuer is copied from the client's own base, so this has to follow the client's
  // construction and come before the client is moved into the desktop state.
  client.saved = Saved{.version = 1, .issuer = client.base, .client_id = "ferrowind-mount",
                       .refresh_token = "r", .selected = "alpha", .grants = {}, .refresh_in_flight = false};
  auto start = std::chrono::steady_clock::now();
  // 24 hours lies far beyond the 60 s measured, so no reconnect falls due within the span.
  ReconnectState reconnect = initial_reconnect_state(start + 24h);  // signed in, nothing due
  runtime::Runtime runtime;
  auto desktop = std::make_shared<Desktop>(
      folder.windows(), DesktopState{std::move(client), bench_settings(folder), reconnect, true}, Arguments{});

  // Read after the setup, so that building the client and the runtime is not charged to the loop.
  const double before = processor_seconds();
  runtime.spawn(connection_loop(ConnectionContext{}, desktop));
  runtime.block_on(runtime::sleep_for(idle_span));
  desktop->exiting = true;
  const double used = processor_seconds() - before;
  // As an example, 0.03 s used in 60 s prints as 0.0500 %.
  std::printf("idle connection loop: %.4f s of processor time in %lld s = %.4f %% of one core\n", used,
              static_cast<long long>(idle_span.count()), 100.0 * used / static_cast<double>(idle_span.count()));
  return 0;
}

}  // namespace
}  // namespace velmora::desktop::test

int main(int argc, char** argv) {
  // A missing argument becomes an empty mode, which matches neither name and so ends in the usage
  // text and status 2.
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "connect") return velmora::desktop::test::measure_connect();
  if (mode == "idle") return velmora::desktop::test::measure_idle();
  std::fprintf(stderr, "usage: %s connect|idle\n", argv[0]);
  return 2;
}
