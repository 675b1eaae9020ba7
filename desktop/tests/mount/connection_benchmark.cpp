// Measures the two costs of the connection that matter to a user, outside the test suite:
//   connect       the time from `connect_server` to a ready mount against the stand-in service and
//                 the stand-in mount program, minus the stand-in's own readiness delay (our
//                 overhead), then the steps that take time, each on its own
//   idle          the processor time an idle `connection_loop` uses over 60 s (ticks not due)
//   idle-runtime  the same for the runtime without the loop
//   idle-tick     the same for a bare task that only sleeps one tick at a time: the floor that any
//                 once-a-second wake pays on this machine
// Run it inside a Secret Service session, from a build without sanitizers:
//   platform/win/tests/with_secret_service.sh <build>/desktop/velmora_connection_benchmark <mode>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "account_fixture.hpp"
#include "velmora/desktop/mount/connection.hpp"
#include "velmora/desktop/settings/cache_rules.hpp"
#include "velmora/desktop/state/desktop_state.hpp"
#include "test_support.hpp"
#include "velmora/desktop/account/service_requests.hpp"
#include "velmora/runtime/runtime.hpp"
#include "velmora/win/paths.hpp"

namespace velmora::desktop::test {
namespace {

using namespace std::chrono_literals;
using Milliseconds = std::chrono::duration<double, std::milli>;

constexpr auto stand_in_ready_delay = 200ms;
constexpr int connect_rounds = 30;
constexpr auto idle_span = 60s;
constexpr auto warm_up_span = 5s;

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

struct TimedConnect {
  Milliseconds took;
  int pid = 0;
};

runtime::Task<TimedConnect> timed_connect(const ConnectionContext& context, Desktop& desktop) {
  auto state = co_await desktop.state.lock();
  const auto start = std::chrono::steady_clock::now();
  auto connected = co_await connect_server(context, desktop, *state, "alpha");
  const auto took = std::chrono::steady_clock::now() - start;
  if (!connected) std::fprintf(stderr, "connect failed: %s\n", connected.error().c_str());
  const int pid = state->mount ? state->mount->child.process_id() : 0;
  (void)co_await stop_mount(state->mount);
  co_return TimedConnect{Milliseconds(took), pid};
}

// When each run of the stand-in reached its main, by process id.
std::map<int, std::chrono::steady_clock::time_point> stand_in_starts(const std::filesystem::path& log) {
  std::map<int, std::chrono::steady_clock::time_point> starts;
  std::ifstream file(log);
  for (std::string line; std::getline(file, line);) {
    const auto entry = nlohmann::json::parse(line);
    if (entry.at("event") != "started") continue;
    starts[entry.at("pid").get<int>()] =
        std::chrono::steady_clock::time_point(std::chrono::nanoseconds(entry.at("monotonic_ns").get<std::int64_t>()));
  }
  return starts;
}

// How long each run of the stand-in took from its own main to its "mounted" line, by process id.
std::map<int, Milliseconds> stand_in_times(const std::filesystem::path& log) {
  std::map<int, std::int64_t> started;
  std::map<int, Milliseconds> times;
  std::ifstream file(log);
  for (std::string line; std::getline(file, line);) {
    const auto entry = nlohmann::json::parse(line);
    const int pid = entry.at("pid").get<int>();
    const auto at = entry.at("monotonic_ns").get<std::int64_t>();
    if (entry.at("event") == "started") started[pid] = at;
    if (entry.at("event") == "mounted" && started.contains(pid)) {
      times[pid] = std::chrono::nanoseconds(at - started[pid]);
    }
  }
  return times;
}

void report(const char* what, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const double mean = std::accumulate(samples.begin(), samples.end(), 0.0) / static_cast<double>(samples.size());
  std::printf("%s over %zu runs, ms: min %.1f median %.1f mean %.1f max %.1f\n", what, samples.size(),
              samples.front(), samples[samples.size() / 2], mean, samples.back());
}

template <class Work>
std::vector<double> time_each(Work work) {
  std::vector<double> samples;
  for (int round = 0; round < connect_rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    work();
    samples.push_back(Milliseconds(std::chrono::steady_clock::now() - start).count());
  }
  return samples;
}

// The steps of a connect that take time, each on its own, to tell where the overhead goes.
void report_phases(const runtime::Runtime& runtime, const ConnectionContext& context, Desktop& desktop,
                   const std::filesystem::path& log) {
  auto state = *desktop.state.try_lock();
  report("  credentials request", time_each([&] { (void)fetch_credentials(state->account, "alpha", false); }));
  report("  settings check with the write probe", time_each([&] { (void)validate_settings(state->settings); }));
  report("  settings write", time_each([&] { (void)write_settings(desktop.data_dir, state->settings); }));
  const Server server = state->account.servers.at("alpha");
  const std::string program = *mount_program_path(context.environment);
  std::vector<double> starts;
  std::map<int, std::chrono::steady_clock::time_point> began;
  for (int round = 0; round < connect_rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    auto started = runtime.block_on(start_mount([](const std::string&) {}, program,
                                                "https://alpha.servers.localhost:50000", server, state->settings));
    starts.push_back(Milliseconds(std::chrono::steady_clock::now() - start - stand_in_ready_delay).count());
    std::optional<ActiveMount> mount;
    if (started) mount = std::move(*started);
    if (mount) began[mount->child.process_id()] = start;
    (void)runtime.block_on(stop_mount(mount));
  }
  report("  mount program start to ready (readiness delay taken off)", starts);
  std::vector<double> to_main;
  for (const auto& [pid, at] : stand_in_starts(log)) {
    if (began.contains(pid)) to_main.push_back(Milliseconds(at - began.at(pid)).count());
  }
  report("    of which the start of the program until its main runs", to_main);
}

int measure_connect() {
  win::testing::TemporaryFolder folder;
  win::testing::ScopedVariable drives("VELMORA_DRIVES_DIR", (folder.host() / "drives").string());
  win::testing::ScopedVariable log("VELMORA_FAKE_MOUNT_LOG", (folder.host() / "mount.log").string());
  win::testing::ScopedVariable behaviour("VELMORA_FAKE_MOUNT_BEHAVIOUR",
                                         "ready-delay-ms=" + std::to_string(stand_in_ready_delay.count()));
  std::filesystem::create_directories(folder.host() / "data");
  FakeService service = start_service();
  AccountOptions options{.service_host = service.service_host(),
                         .server_host_suffix = ".servers.localhost",
                         .extra_ca_file = service.ca_file().string()};
  AccountClient client =
      signed_in_alpha_client(service, new_account_client(options).value(), folder.windows("data"));
  if (!list_servers(client)) return 1;

  runtime::Runtime runtime;
  Desktop desktop(folder.windows("data"),
                  DesktopState{std::move(client), bench_settings(folder),
                               initial_reconnect_state(std::chrono::steady_clock::now()), true},
                  Arguments{});
  ConnectionContext context;
  context.events.mount_error = [](const std::string&) {};
  context.environment = win::Environment::process().with_executable_path(
      *win::windows_path(std::filesystem::path(VELMORA_TEST_EXECUTABLE)));

  std::vector<TimedConnect> runs;
  for (int round = 0; round < connect_rounds; ++round) runs.push_back(runtime.block_on(timed_connect(context, desktop)));
  const auto stand_in = stand_in_times(folder.host() / "mount.log");
  std::vector<double> overheads;
  std::vector<double> without_stand_in;
  for (const auto& run : runs) {
    overheads.push_back((run.took - stand_in_ready_delay).count());
    if (stand_in.contains(run.pid)) without_stand_in.push_back((run.took - stand_in.at(run.pid)).count());
  }
  report("connect overhead (readiness delay taken off)", overheads);
  report("connect overhead (the stand-in's own time from its main to \"mounted\" taken off)", without_stand_in);
  report_phases(runtime, context, desktop, folder.host() / "mount.log");
  return 0;
}

enum class IdleWork { loop, nothing, bare_tick };

runtime::Task<void> bare_tick(std::shared_ptr<Desktop> desktop) {
  while (!desktop->exiting.load()) co_await runtime::sleep_for(connection_tick);
}

// The runtime alone and a bare tick are measured too, so that the loop's own share can be told.
int measure_idle(IdleWork work) {
  win::testing::TemporaryFolder folder;
  AccountClient client = new_account_client(AccountOptions{.service_host = "localhost:9",
                                                           .server_host_suffix = ".servers.localhost",
                                                           .extra_ca_file = std::nullopt})
                             .value();
  client.saved = Saved{.version = 1, .issuer = client.base, .client_id = "ferrowind-mount",
                       .refresh_token = "r", .selected = "alpha", .grants = {}, .refresh_in_flight = false};
  auto start = std::chrono::steady_clock::now();
  ReconnectState reconnect = initial_reconnect_state(start + 24h);  // signed in, nothing due
  runtime::Runtime runtime;
  auto desktop = std::make_shared<Desktop>(
      folder.windows(), DesktopState{std::move(client), bench_settings(folder), reconnect, true}, Arguments{});

  // The first ticks touch code and memory for the first time; the steady state is measured.
  if (work == IdleWork::loop) runtime.spawn(connection_loop(ConnectionContext{}, desktop));
  if (work == IdleWork::bare_tick) runtime.spawn(bare_tick(desktop));
  runtime.block_on(runtime::sleep_for(warm_up_span));
  const double before = processor_seconds();
  runtime.block_on(runtime::sleep_for(idle_span));
  desktop->exiting = true;
  const double used = processor_seconds() - before;
  const char* what = work == IdleWork::loop      ? "idle connection loop with its runtime"
                     : work == IdleWork::nothing ? "the idle runtime alone"
                                                 : "a bare one-second tick with its runtime";
  std::printf("%s: %.4f s of processor time in %lld s = %.4f %% of one core\n", what, used,
              static_cast<long long>(idle_span.count()), 100.0 * used / static_cast<double>(idle_span.count()));
  return 0;
}

}  // namespace
}  // namespace velmora::desktop::test

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "connect") return velmora::desktop::test::measure_connect();
  using velmora::desktop::test::IdleWork;
  if (mode == "idle") return velmora::desktop::test::measure_idle(IdleWork::loop);
  if (mode == "idle-runtime") return velmora::desktop::test::measure_idle(IdleWork::nothing);
  if (mode == "idle-tick") return velmora::desktop::test::measure_idle(IdleWork::bare_tick);
  std::fprintf(stderr, "usage: %s connect|idle|idle-runtime|idle-tick\n", argv[0]);
  return 2;
}
