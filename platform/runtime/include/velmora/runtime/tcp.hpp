// TCP sockets on the runtime: a listener bound to a numeric address (port 0 lets the system pick
// one) that accepts connections one by one, and the byte stream of one connection. Used by the
// browser sign-in's loopback callback server, and by its tests and benchmark as the client side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "velmora/runtime/task.hpp"

namespace velmora::runtime {

// A numeric IP address ("127.0.0.1") and a port.
struct TcpEndpoint {
  std::string address;
  std::uint16_t port = 0;

  bool operator==(const TcpEndpoint&) const = default;
};

// One connection. One task at a time reads and writes it; dropping it closes it at once.
// Every wait below is cancellable: a cancelled wait (a lost race, a time limit) throws.
class TcpStream {
 public:
  // Connects to the endpoint from the calling task.
  static Task<std::expected<TcpStream, std::error_code>> connect(TcpEndpoint endpoint);

  TcpStream(TcpStream&&) noexcept;
  TcpStream& operator=(TcpStream&&) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  ~TcpStream();

  // Waits for bytes and reads what has arrived, at most the buffer's size; 0 when the peer has
  // ended its sending side.
  Task<std::expected<std::size_t, std::error_code>> read_some(std::span<char> buffer);

  // Writes every byte, or fails.
  Task<std::expected<void, std::error_code>> write_all(std::string_view bytes);

  // Ends our sending side: the peer reads the end of the stream, and may still send to us.
  void shutdown_sending() noexcept;

  // Closes so that the peer sees a reset rather than an orderly end (unsent bytes are dropped).
  void reset() noexcept;

 private:
  friend class TcpListener;
  struct State;
  explicit TcpStream(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

// A listening socket. One task at a time accepts; dropping it closes it.
class TcpListener {
 public:
  // Binds to the endpoint and listens; its accepts run on `executor`.
  static std::expected<TcpListener, std::error_code> bind(const Executor& executor, const TcpEndpoint& endpoint);

  TcpListener(TcpListener&&) noexcept;
  TcpListener& operator=(TcpListener&&) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener();

  // The address and port it listens on (the port the system chose for port 0).
  [[nodiscard]] std::expected<TcpEndpoint, std::error_code> local_endpoint() const;

  // Waits for the next connection. A peer that gave up before it was accepted is skipped.
  Task<std::expected<TcpStream, std::error_code>> accept();

 private:
  struct State;
  explicit TcpListener(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

}  // namespace velmora::runtime
