#include "velmora/testing/https_server.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace velmora::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

// Size of each piece of an endless body.
constexpr std::size_t endless_piece_size = 16 * 1024;
// Time between the single bytes of a trickling body.
constexpr std::chrono::milliseconds trickle_interval{100};
constexpr std::size_t paced_pieces = 10;
// Largest request body read; above it the connection is closed unanswered. Room for the largest
// form a test sends (a token of a few hundred kilobytes, percent-encoded).
constexpr std::uint64_t request_body_limit = 16 * 1024 * 1024;

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return beast::iequals(a, b);
}

std::string head_of(const Answer& answer, bool closes) {
  std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                     std::string(beast::http::obsolete_reason(static_cast<beast::http::status>(answer.status))) + "\r\n";
  for (const HeaderField& field : answer.headers) head += field.name + ": " + field.value + "\r\n";
  if (answer.declared_length) {
    head += "Content-Length: " + std::to_string(*answer.declared_length) + "\r\n";
  } else if (answer.ending != Ending::endless && answer.ending != Ending::trickle) {
    head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  }
  if (closes) head += "Connection: close\r\n";
  return head + "\r\n";
}

constexpr std::string_view expectation_failed = "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n";

using RequestParser = beast::http::request_parser<beast::http::string_body>;

ReceivedRequest received_from(const RequestParser::value_type& message) {
  ReceivedRequest request{std::string(message.method_string()), std::string(message.target()), {}, message.body()};
  for (const auto& field : message) request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  return request;
}

bool asks_to_continue(const RequestParser::value_type& message) {
  return beast::iequals(message[beast::http::field::expect], "100-continue");
}

struct Route {
  std::vector<Answer> answers{};
  std::size_t next = 0;
  Handler handler{};
};

}  // namespace

std::string ReceivedRequest::path() const { return target.substr(0, target.find('?')); }

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  for (const HeaderField& field : headers) {
    if (equal_ignoring_case(field.name, name)) return field.value;
  }
  return std::nullopt;
}

struct HttpsServer::State {
  // Declared before the io_context: streams still pending there use it until it is gone.
  std::optional<asio::ssl::context> tls;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::uint16_t port = 0;
  std::filesystem::path ca_file;
  std::optional<std::filesystem::path> own_folder;
  bool refuses_expectations = false;

  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::map<std::string, Route, std::less<>> routes;
  std::vector<ReceivedRequest> received;

  ~State() {
    io.stop();
    if (thread.joinable()) thread.join();
    if (own_folder) {
      std::error_code ignored;
      std::filesystem::remove_all(*own_folder, ignored);
    }
  }

  void record(const ReceivedRequest& request) {
    const std::lock_guard lock(mutex);
    received.push_back(request);
    arrived.notify_all();
  }

  Answer answer_for(const ReceivedRequest& request) {
    record(request);
    std::unique_lock lock(mutex);
    const auto route = routes.find(request.path());
    if (route == routes.end()) return Answer{.status = 404};
    if (route->second.handler) {
      const Handler handler = route->second.handler;
      lock.unlock();
      return handler(request);
    }
    Route& script = route->second;
    const Answer& answer = script.answers[std::min(script.next, script.answers.size() - 1)];
    ++script.next;
    return answer;
  }

  template <typename Stream>
  asio::awaitable<void> serve(Stream stream) {
    beast::flat_buffer buffer;
    std::optional<RequestParser> parser;
    while (true) {
      parser.emplace();
      parser->body_limit(request_body_limit);
      if (auto [error, size] = co_await beast::http::async_read_header(stream, buffer, *parser, no_throw); error) {
        co_return;
      }
      if (!refuses_expectations || !asks_to_continue(parser->get())) break;
      // The client sends no body after a 417; what follows on the connection is a new request.
      record(received_from(parser->get()));
      if (auto [error, size] = co_await asio::async_write(stream, asio::buffer(expectation_failed), no_throw); error) {
        co_return;
      }
    }
    if (auto [error, size] = co_await beast::http::async_read(stream, buffer, *parser, no_throw); error) co_return;

    const Answer answer = answer_for(received_from(parser->get()));

    if (answer.delay.count() > 0) {
      asio::steady_timer timer(stream.get_executor(), answer.delay);
      co_await timer.async_wait(no_throw);
    }
    if (answer.ending == Ending::dropped) co_return;
    if (answer.raw) {
      co_await asio::async_write(stream, asio::buffer(*answer.raw), no_throw);
      co_return;
    }

    const std::string head = head_of(answer, true);
    if (auto [error, size] = co_await asio::async_write(stream, asio::buffer(head), no_throw); error) co_return;
    if (answer.ending == Ending::paced) {
      co_await write_paced(stream, answer.body, answer.piece_interval);
      co_return;
    }
    if (auto [error, size] = co_await asio::async_write(stream, asio::buffer(answer.body), no_throw); error) co_return;
    if (answer.ending == Ending::trickle) {
      asio::steady_timer timer(stream.get_executor());
      while (true) {
        timer.expires_after(trickle_interval);
        if (auto [error] = co_await timer.async_wait(no_throw); error) co_return;
        if (auto [error, size] = co_await asio::async_write(stream, asio::buffer("x", 1), no_throw); error) co_return;
      }
    }
    if (answer.ending == Ending::endless) {
      const std::string piece(endless_piece_size, 'x');
      while (true) {
        if (auto [error, size] = co_await asio::async_write(stream, asio::buffer(piece), no_throw); error) co_return;
      }
    }
    // One request per connection: returning closes it.
  }

  template <typename Stream>
  static asio::awaitable<void> write_paced(Stream& stream, std::string_view body,
                                          std::chrono::milliseconds interval) {
    const std::size_t piece = std::max<std::size_t>(1, (body.size() + paced_pieces - 1) / paced_pieces);
    asio::steady_timer timer(stream.get_executor());
    for (std::size_t offset = 0; offset < body.size(); offset += piece) {
      if (offset > 0) {
        timer.expires_after(interval);
        if (auto [error] = co_await timer.async_wait(no_throw); error) co_return;
      }
      const auto part = body.substr(offset, piece);
      if (auto [error, size] = co_await asio::async_write(stream, asio::buffer(part.data(), part.size()), no_throw); error) {
        co_return;
      }
    }
  }

  asio::awaitable<void> serve_tls(tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
    if (auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server, no_throw); error) co_return;
    co_await serve(std::move(stream));
  }

  asio::awaitable<void> accept_connections() {
    while (true) {
      auto [error, socket] = co_await acceptor.async_accept(no_throw);
      if (error) co_return;
      if (tls) {
        asio::co_spawn(io, serve_tls(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(io, serve(beast::tcp_stream(std::move(socket))), asio::detached);
      }
    }
  }
};

HttpsServer::HttpsServer(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpsServer::HttpsServer(HttpsServer&&) noexcept = default;
HttpsServer& HttpsServer::operator=(HttpsServer&&) noexcept = default;
HttpsServer::~HttpsServer() = default;

std::expected<HttpsServer, std::string> HttpsServer::start(ServerOptions options) {
  auto state = std::make_unique<State>();
  state->refuses_expectations = options.refuses_expectations;
  if (options.tls) {
    if (!options.authority) {
      std::string pattern = (std::filesystem::temp_directory_path() / "velmora-https-XXXXXX").string();
      if (mkdtemp(pattern.data()) == nullptr) return std::unexpected("Cannot make a folder for the test CA.");
      state->own_folder = pattern;
      auto authority = TestAuthority::create(pattern);
      if (!authority) return std::unexpected(authority.error());
      options.authority = std::move(*authority);
    }
    const auto identity = options.authority->issue(options.names);
    if (!identity) return std::unexpected(identity.error());
    state->ca_file = options.authority->ca_file();
    try {
      auto& context = state->tls.emplace(asio::ssl::context::tls_server);
      context.use_certificate_chain(asio::buffer(identity->certificate_pem));
      context.use_private_key(asio::buffer(identity->private_key_pem), asio::ssl::context::pem);
    } catch (const std::exception&) {
      return std::unexpected("Cannot load the server certificate.");
    }
  }

  boost::system::error_code error;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options.port);
  state->acceptor.open(endpoint.protocol(), error);
  if (!error) state->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) state->acceptor.bind(endpoint, error);
  if (!error) state->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected("Cannot listen on 127.0.0.1:" + std::to_string(options.port) + ".");
  state->port = state->acceptor.local_endpoint().port();

  asio::co_spawn(state->io, state->accept_connections(), asio::detached);
  state->thread = std::thread([&io = state->io] {
    const auto work = asio::make_work_guard(io);
    io.run();
  });
  return HttpsServer(std::move(state));
}

std::uint16_t HttpsServer::port() const { return state_->port; }

std::string HttpsServer::base_url() const {
  return std::string(state_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(state_->port);
}

std::filesystem::path HttpsServer::ca_file() const { return state_->ca_file; }

void HttpsServer::script(std::string path, std::vector<Answer> answers) {
  if (answers.empty()) answers.push_back(Answer{.status = 404});
  const std::lock_guard lock(state_->mutex);
  state_->routes[std::move(path)] = Route{.answers = std::move(answers)};
}

void HttpsServer::script(std::string path, Answer answer) { script(std::move(path), std::vector<Answer>{std::move(answer)}); }

void HttpsServer::handle(std::string path, Handler handler) {
  const std::lock_guard lock(state_->mutex);
  state_->routes[std::move(path)] = Route{.handler = std::move(handler)};
}

std::vector<ReceivedRequest> HttpsServer::requests() const {
  const std::lock_guard lock(state_->mutex);
  return state_->received;
}

bool HttpsServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->arrived.wait_for(lock, limit, [&] { return state_->received.size() >= count; });
}

}  // namespace velmora::testing
