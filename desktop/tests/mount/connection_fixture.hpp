// What the connection and connection-command tests share: the stand-in service with the approved
// server alpha, a client signed in for it, the stand-in mount program beside the executable, and
// `Desktop` with settings whose cache lies in the test's folder and whose data folder is its own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "account_fixture.hpp"
#include "velmora/desktop/mount/connection.hpp"
#include "velmora/desktop/shell/commands.hpp"
#include "velmora/desktop/state/desktop_state.hpp"
#include "mount_fixture.hpp"
#include "velmora/desktop/account/service_requests.hpp"
#include "velmora/testing/fake_service.hpp"

namespace velmora::desktop::test {

inline FakeServer alpha_server_at(std::string host) {
  FakeServer server = alpha_server();
  server.host = std::move(host);
  return server;
}

class ConnectionTest : public MountTest {
 protected:
  ConnectionTest() {
    std::filesystem::create_directories(folder_.host() / "data");
    make_desktop({});

    context_.events.mount_error = errors_.sink();
    context_.events.connection_state = [rounds = rounds_] { ++*rounds; };
    context_.environment = application_environment();
    context_.limits = ConnectionLimits{.tick = 10ms, .forced_stop = short_ready, .mount = test_mount_limits()};
    context_.clock = clock_.function();
  }

  // A fresh `Desktop` for a process with this command line, signed in and initialized.
  void make_desktop(Arguments arguments) {
    DesktopState state{signed_in_client(), settings(), initial_reconnect_state(clock_.now()), true};
    desktop_ = std::make_shared<Desktop>(data_dir(), std::move(state), std::move(arguments));
  }

  std::string data_dir() const { return folder_.windows("data"); }

  AccountClient signed_in_client() {
    auto options = AccountOptions{.service_host = service_.service_host(),
                                  .server_host_suffix = std::string(server_suffix),
                                  .extra_ca_file = service_.ca_file().string(),
                                  .clock = clock_.function()};
    AccountClient client = signed_in_alpha_client(service_, new_account_client(options).value(), data_dir());
    EXPECT_TRUE(list_servers(client));
    return client;
  }

  // Moves the clock to the instant the next round is due.
  void move_to_next_attempt() {
    const auto next = state()->reconnect.next_attempt;
    clock_.advance(std::chrono::duration_cast<std::chrono::seconds>(next - clock_.now()));
  }

  // The shared state, locked until the end of the full expression.
  runtime::MutexProtected<DesktopState>::Guard state() const { return std::move(*desktop_->state.try_lock()); }

  runtime::Task<std::expected<void, std::string>> locked_connect(std::string id) {
    auto state = co_await desktop_->state.lock();
    co_return co_await connect_server(context_, *desktop_, *state, id);
  }
  runtime::Task<std::expected<void, std::string>> locked_verify() {
    auto state = co_await desktop_->state.lock();
    co_return co_await verify_access(context_, *state);
  }
  runtime::Task<std::expected<void, std::string>> locked_stop() {
    auto state = co_await desktop_->state.lock();
    co_return co_await stop_mount(state->mount, event_limit);
  }

  std::expected<void, std::string> connect(std::string id = "alpha") { return runtime_.block_on(locked_connect(id)); }
  std::expected<void, std::string> verify() { return runtime_.block_on(locked_verify()); }
  std::expected<void, std::string> stop() { return runtime_.block_on(locked_stop()); }
  bool round() { return runtime_.block_on(run_connection_round(context_, *desktop_)); }
  Snapshot snapshot() { return runtime_.block_on(take_snapshot(*desktop_)).value(); }

  int mounted_pid() { return state()->mount->child.process_id(); }

  // Lists answered with 503 this many times before the service answers normally again.
  void fail_lists(std::size_t times) {
    service_.script(services_endpoint, std::vector<Answer>(times, Answer{.status = 503, .body = "busy"}));
  }

  FakeService service_ = start_service();
  ManualClock clock_;
  std::shared_ptr<std::atomic<int>> rounds_ = std::make_shared<std::atomic<int>>(0);
  ConnectionContext context_;
  std::shared_ptr<Desktop> desktop_;
};

}  // namespace velmora::desktop::test
