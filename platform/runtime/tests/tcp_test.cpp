#include "velmora/runtime/tcp.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "task_testing.hpp"
#include "velmora/runtime/notify.hpp"
#include "velmora/runtime/runtime.hpp"

namespace velmora::runtime {
namespace {

using testing::generous_limit;
using testing::short_limit;

const TcpEndpoint any_loopback_port{"127.0.0.1", 0};

TcpListener listen_on_loopback(const Runtime& runtime) {
  auto listener = TcpListener::bind(runtime.executor(), any_loopback_port);
  EXPECT_TRUE(listener) << listener.error().message();
  return std::move(*listener);
}

TcpEndpoint address_of(const TcpListener& listener) { return listener.local_endpoint().value(); }

// Reads until the peer ends its side.
Task<std::string> read_to_end(TcpStream& stream) {
  std::string received;
  std::array<char, 4096> buffer;
  for (;;) {
    auto count = co_await stream.read_some(buffer);
    if (!count || *count == 0) co_return received;
    received.append(buffer.data(), *count);
  }
}

TEST(Tcp, the_listener_binds_a_system_chosen_loopback_port) {
  Runtime runtime;
  auto listener = listen_on_loopback(runtime);
  auto endpoint = address_of(listener);
  EXPECT_EQ(endpoint.address, "127.0.0.1");
  EXPECT_NE(endpoint.port, 0);

  auto taken = TcpListener::bind(runtime.executor(), endpoint);
  EXPECT_FALSE(taken) << "a port in use cannot be bound twice";
  EXPECT_FALSE(TcpListener::bind(runtime.executor(), {"localhost", 0})) << "only numeric addresses";
}

// The client sends a request and ends its side; the server answers with a payload larger than
// the sockets' buffers, written by a task of its own while the client reads it.
Task<std::pair<std::string, std::string>> exchange(TcpListener& server, std::string payload) {
  auto client = co_await TcpStream::connect(address_of(server));
  auto accepted = co_await server.accept();
  EXPECT_TRUE(client && accepted);
  if (!client || !accepted) co_return std::pair<std::string, std::string>{};
  EXPECT_TRUE(co_await client->write_all("ping"));
  client->shutdown_sending();
  std::string request = co_await read_to_end(*accepted);

  Notify written;
  auto written_seen = written.register_waiter();
  spawn(co_await current_executor(), [](TcpStream& stream, std::string bytes, Notify& done) -> Task<void> {
    EXPECT_TRUE(co_await stream.write_all(bytes));
    stream.shutdown_sending();
    done.notify_waiters();
  }(*accepted, std::move(payload), written));
  std::string answer = co_await read_to_end(*client);
  co_await written_seen.wait();
  co_return std::pair{std::move(request), std::move(answer)};
}

TEST(Tcp, bytes_travel_both_ways_and_the_end_of_a_side_reads_as_zero) {
  Runtime runtime;
  auto listener = listen_on_loopback(runtime);
  const std::string large(4 * 1024 * 1024, 'x');
  auto [request, answer] = runtime.block_on(exchange(listener, large));
  EXPECT_EQ(request, "ping");
  EXPECT_EQ(answer.size(), large.size());
}

TEST(Tcp, a_cancelled_accept_leaves_the_listener_ready_for_the_next_connection) {
  Runtime runtime;
  auto listener = listen_on_loopback(runtime);
  auto accepted = runtime.block_on([](TcpListener& server) -> Task<bool> {
    auto nothing = co_await with_time_limit(server.accept(), short_limit);
    EXPECT_FALSE(nothing);
    auto client = co_await TcpStream::connect(address_of(server));
    auto next = co_await with_time_limit(server.accept(), generous_limit);
    co_return client&& next && next->has_value();
  }(listener));
  EXPECT_TRUE(accepted);
}

TEST(Tcp, a_peer_that_resets_fails_its_own_reads_and_the_next_peer_is_accepted) {
  Runtime runtime;
  auto listener = listen_on_loopback(runtime);
  auto next_request = runtime.block_on([](TcpListener& server) -> Task<std::string> {
    auto rude = co_await TcpStream::connect(address_of(server));
    auto first = co_await server.accept();
    EXPECT_TRUE(rude && first);
    rude->reset();
    std::array<char, 16> buffer;
    auto read = co_await first->read_some(buffer);
    EXPECT_TRUE(!read || *read == 0);

    auto polite = co_await TcpStream::connect(address_of(server));
    EXPECT_TRUE(co_await polite->write_all("next"));
    polite->shutdown_sending();
    auto second = co_await server.accept();
    if (!second) co_return std::string();
    co_return co_await read_to_end(*second);
  }(listener));
  EXPECT_EQ(next_request, "next");
}

}  // namespace
}  // namespace velmora::runtime
