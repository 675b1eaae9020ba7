/*
 * Wraps TCP sockets for tasks, returning network errors as values and throwing only when a wait is
 * cancelled. A stream comes from connect or from a listener's accept, and either way owns a socket
 * that is already connected. Each asynchronous operation checks for cancellation first and only
 * then turns other errors into a result.
 */
#include "velmora/runtime/tcp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

namespace velmora::runtime {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Yields the error code as part of the result instead of throwing it, so each operation can sort
// cancellation, end of stream and failure apart.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// A cancelled wait unwinds the task that waited, as every other wait of the runtime does.
void throw_when_cancelled(const boost::system::error_code& error) {
  if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
}

std::unexpected<std::error_code> failure(const boost::system::error_code& error) {
  return std::unexpected(std::error_code(error));
}

// The address must be a numeric IPv4 or IPv6 address; make_address looks up no host names, so
// "localhost" gives an error.
std::expected<tcp::endpoint, std::error_code> to_asio(const TcpEndpoint& endpoint) {
  boost::system::error_code error;
  auto address = asio::ip::make_address(endpoint.address, error);
  if (error) return failure(error);
  return tcp::endpoint(address, endpoint.port);
}

}  // namespace

struct TcpStream::State {
  explicit State(tcp::socket connected) : socket(std::move(connected)) {}
  tcp::socket socket;
};

TcpStream::TcpStream(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
TcpStream::TcpStream(TcpStream&&) noexcept = default;
TcpStream& TcpStream::operator=(TcpStream&&) noexcept = default;
TcpStream::~TcpStream() = default;

Task<std::expected<TcpStream, std::error_code>> TcpStream::connect(TcpEndpoint endpoint) {
  auto target = to_asio(endpoint);
  if (!target) co_return std::unexpected(target.error());
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [error] = co_await socket.async_connect(*target, as_result);
  throw_when_cancelled(error);
  if (error) co_return failure(error);
  co_return TcpStream(std::make_unique<State>(std::move(socket)));
}

// Returns as soon as some bytes arrive, perhaps fewer than the buffer holds. The memory behind the
// span must stay valid until the read has finished.
Task<std::expected<std::size_t, std::error_code>> TcpStream::read_some(std::span<char> buffer) {
  auto [error, count] = co_await state_->socket.async_read_some(asio::buffer(buffer.data(), buffer.size()), as_result);
  throw_when_cancelled(error);
  // The peer's orderly end of sending is reported as 0 bytes, not as an error. An empty buffer
  // also reads 0, so pass a non-empty one to tell the end of the stream.
  if (error == asio::error::eof) co_return 0;
  if (error) co_return failure(error);
  co_return count;
}

// async_write repeats partial writes until all bytes are handed to the system. On an error some of
// them may already have gone out. The viewed bytes must outlive the operation.
Task<std::expected<void, std::error_code>> TcpStream::write_all(std::string_view bytes) {
  auto [error, written] =
      co_await asio::async_write(state_->socket, asio::buffer(bytes.data(), bytes.size()), as_result);
  throw_when_cancelled(error);
  if (error) co_return failure(error);
  co_return std::expected<void, std::error_code>{};
}

// Closes only the sending direction: the peer sees the end of the stream while this side can still
// read.
void TcpStream::shutdown_sending() noexcept {
  boost::system::error_code ignored;
  state_->socket.shutdown(tcp::socket::shutdown_send, ignored);
}

void TcpStream::reset() noexcept {
  boost::system::error_code ignored;
  // Lingering for zero seconds makes the close drop unsent data and send a reset instead of the
  // normal closing sequence, so it must be set before close.
  state_->socket.set_option(asio::socket_base::linger(true, 0), ignored);
  state_->socket.close(ignored);
}

struct TcpListener::State {
  explicit State(const Executor& executor) : acceptor(executor) {}
  tcp::acceptor acceptor;
};

TcpListener::TcpListener(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
TcpListener::TcpListener(TcpListener&&) noexcept = default;
TcpListener& TcpListener::operator=(TcpListener&&) noexcept = default;
TcpListener::~TcpListener() = default;

// Needs no running task, as opening, binding and listening all complete at once.
std::expected<TcpListener, std::error_code> TcpListener::bind(const Executor& executor, const TcpEndpoint& endpoint) {
  auto local = to_asio(endpoint);
  if (!local) return std::unexpected(local.error());
  auto state = std::make_unique<State>(executor);
  boost::system::error_code error;
  state->acceptor.open(local->protocol(), error);
  // Each step runs only if the one before succeeded, so the first error is kept: with the port in
  // use, bind fails, listen is skipped and the caller gets bind's error.
  if (!error) state->acceptor.bind(*local, error);
  if (!error) state->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return failure(error);
  return TcpListener(std::move(state));
}

// After binding to port 0 this tells which port the system chose.
std::expected<TcpEndpoint, std::error_code> TcpListener::local_endpoint() const {
  boost::system::error_code error;
  auto local = state_->acceptor.local_endpoint(error);
  if (error) return failure(error);
  return TcpEndpoint{local.address().to_string(), local.port()};
}

// The acceptor leaves connections aborted before their accept to the system (it accepts the next
// one instead), so a peer that connects and resets at once cannot end the accepting.
Task<std::expected<TcpStream, std::error_code>> TcpListener::accept() {
  auto [error, socket] = co_await state_->acceptor.async_accept(as_result);
  throw_when_cancelled(error);
  if (error) co_return failure(error);
  co_return TcpStream(std::make_unique<TcpStream::State>(std::move(socket)));
}

}  // namespace velmora::runtime
