#include "velmora/desktop/oauth/callback_server.hpp"

#include <array>
#include <optional>
#include <set>
#include <vector>

#include "velmora/desktop/oauth/callback_page.hpp"
#include "velmora/desktop/outcome.hpp"
#include "velmora/http/form.hpp"
#include "velmora/text/utf8.hpp"

namespace velmora::desktop {
namespace {

constexpr std::string_view cannot_open_text = "Cannot open the local sign-in callback.";
constexpr std::string_view cannot_read_address_text = "Cannot read the callback address.";
constexpr std::string_view callback_closed_text = "The sign-in callback closed.";
constexpr std::string_view cancelled_text = "Sign-in cancelled.";
constexpr std::string_view timed_out_text = "Sign-in timed out. Please try again.";
constexpr std::string_view access_denied_text = "Sign-in was cancelled or access was not approved.";
constexpr std::string_view not_authorized_text = "Ferrowind could not authorize this connection. Please try again.";
constexpr std::string_view not_pending_text = "This request is not a pending Ferrowind Mount sign-in.";

constexpr std::string_view loopback_address = "127.0.0.1";
constexpr std::string_view callback_path = "/callback";
constexpr std::string_view header_block_end = "\r\n\r\n";

// --- Matching a target -----------------------------------------------------------------------

std::optional<std::string> single_value(const std::vector<http::FormField>& fields, std::string_view name) {
  for (const auto& field : fields) {
    if (field.name == name) return field.value;
  }
  return std::nullopt;
}

bool has_repeated_name(const std::vector<http::FormField>& fields) {
  std::set<std::string_view> names;
  for (const auto& field : fields) {
    if (!names.insert(field.name).second) return true;
  }
  return false;
}

// What a browser's URL parser makes the query of "http://127.0.0.1/callback?" followed by `rest`
// (which holds no "#"): the path is always /callback, and the query is `rest` without the control
// characters and spaces it trims from the end of an address. It takes every other byte; those it
// percent-encodes ("|", "{", "^", a "%" that starts no escape, ...) decode back to themselves.
std::string_view callback_query(std::string_view rest) {
  while (!rest.empty() && static_cast<unsigned char>(rest.back()) <= 0x20) rest.remove_suffix(1);
  return rest;
}

// --- Reading a request -----------------------------------------------------------------------

// The Unicode White_Space characters.
bool is_white_space(char32_t code_point) {
  return (code_point >= 0x09 && code_point <= 0x0D) || code_point == 0x20 || code_point == 0x85 || code_point == 0xA0 ||
         code_point == 0x1680 || (code_point >= 0x2000 && code_point <= 0x200A) || code_point == 0x2028 ||
         code_point == 0x2029 || code_point == 0x202F || code_point == 0x205F || code_point == 0x3000;
}

// The code point at `at` of well-formed UTF-8 text and its length in bytes.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t value = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t index = 1; index < length; ++index) {
    value = (value << 6) | (static_cast<unsigned char>(text[at + index]) & 0x3F);
  }
  return {value, length};
}

// GCC 12 warns falsely on reading an engaged std::optional (GCC bug 80635).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The words of well-formed UTF-8 text, split at white space.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::optional<std::size_t> word_start;
  for (std::size_t at = 0; at < text.size();) {
    const auto [code_point, length] = code_point_at(text, at);
    if (is_white_space(code_point)) {
      if (word_start) words.push_back(text.substr(*word_start, at - *word_start));
      word_start.reset();
    } else if (!word_start) {
      word_start = at;
    }
    at += length;
  }
  if (word_start) words.push_back(text.substr(*word_start));
  return words;
}
#pragma GCC diagnostic pop

// The text up to the first line feed, without it and without a carriage return right before it.
std::string_view request_line(std::string_view request) {
  auto line = request.substr(0, request.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Reads until the header block has ended or the limit is reached; none when the peer closed or
// the read failed first.
runtime::Task<std::optional<std::string>> read_request(runtime::TcpStream& stream) {
  std::string request;
  std::array<char, callback_read_piece> piece;
  for (;;) {
    auto count = co_await stream.read_some(piece);
    if (!count || *count == 0) co_return std::nullopt;
    const std::size_t searched_from = request.size() < 3 ? 0 : request.size() - 3;
    request.append(piece.data(), *count);
    if (request.find(header_block_end, searched_from) != std::string::npos) co_return request;
    if (request.size() >= callback_request_limit) co_return request;
  }
}

// --- Answering -------------------------------------------------------------------------------

std::string answer_bytes(std::string_view status, std::string_view body) {
  std::string answer = "HTTP/1.1 " + std::string(status) +
                       "\r\n"
                       "Content-Type: text/html; charset=utf-8\r\n"
                       "Cache-Control: no-store\r\n"
                       "Referrer-Policy: no-referrer\r\n"
                       "Content-Security-Policy: " +
                       callback_csp() +
                       "\r\n"
                       "Connection: close\r\n"
                       "Content-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n";
  answer.append(body);
  return answer;
}

// What one connection came to.
struct Served {
  bool answered = false;                   // an answer was written (whether or not the write worked)
  std::optional<CallbackOutcome> outcome;  // a `code` or `error` outcome, after its 200 answer
};

// Reads, matches and answers one request (a failed write is ignored).
runtime::Task<Served> answer_connection(runtime::TcpStream& stream, const PendingSignIn& pending) {
  const auto request = co_await read_request(stream);
  if (!request) co_return Served{};
  auto outcome = match_callback_request(pending, *request);
  if (!outcome) co_return Served{};
  if (outcome->kind == CallbackOutcome::Kind::ignored) {
    (void)co_await stream.write_all(answer_bytes("400 Bad Request", not_pending_text));
    co_return Served{.answered = true, .outcome = std::nullopt};
  }
  const bool success = outcome->kind == CallbackOutcome::Kind::code;
  (void)co_await stream.write_all(answer_bytes("200 OK", render_callback_page(success)));
  co_return Served{.answered = true, .outcome = std::move(*outcome)};
}

// Reads and discards what the peer still sends until it closes or the deadline passes, so that
// closing does not reset the connection while our answer may still be on its way to the peer.
runtime::Task<void> discard_until_closed(runtime::TcpStream& stream) {
  std::array<char, callback_read_piece> piece;
  for (;;) {
    auto count = co_await stream.read_some(piece);
    if (!count || *count == 0) co_return;
  }
}

// Serves one accepted connection within its deadline. A connection whose deadline passes before
// its answer was written is dropped, and even a matching request's outcome is discarded.
runtime::Task<std::optional<CallbackOutcome>> serve_connection(runtime::TcpStream stream, const PendingSignIn& pending,
                                                               runtime::Clock::time_point deadline) {
  auto served = co_await runtime::with_time_limit(answer_connection(stream, pending), deadline - runtime::Clock::now());
  if (!served || !served->answered) co_return std::nullopt;
  stream.shutdown_sending();
  co_await runtime::with_time_limit(discard_until_closed(stream), deadline - runtime::Clock::now());
  co_return std::move(served->outcome);
}

}  // namespace

std::expected<CallbackListener, std::string> bind_callback_listener(const runtime::Executor& executor) {
  auto listener = runtime::TcpListener::bind(executor, {std::string(loopback_address), 0});
  if (!listener) return failure(cannot_open_text);
  auto local = listener->local_endpoint();
  if (!local) return failure(cannot_read_address_text);
  std::string redirect_uri =
      "http://" + std::string(loopback_address) + ":" + std::to_string(local->port) + std::string(callback_path);
  return CallbackListener{std::move(*listener), std::move(redirect_uri)};
}

runtime::Task<std::expected<std::string, std::string>> select_sign_in(runtime::WatchReceiver<bool>& cancel,
                                                                      PendingSignIn& pending, CallbackLimits limits) {
  if (cancel.current()) co_return failure(cancelled_text);
  auto first = co_await runtime::with_time_limit(
      runtime::race(cancel.wait_for_change(), serve_sign_in_callback(pending, limits.connection)), limits.wait);
  if (!first) co_return failure(timed_out_text);
  if (first->index() == 0) co_return failure(cancelled_text);
  auto& served = std::get<1>(*first);
  if (!served) co_return std::unexpected(std::move(served.error()));
  if (served->kind != CallbackOutcome::Kind::code) co_return std::unexpected(std::move(served->text));
  co_return std::move(served->text);
}

runtime::Task<std::expected<CallbackOutcome, std::string>> serve_sign_in_callback(
    PendingSignIn& pending, runtime::Clock::duration connection_limit) {
  for (;;) {
    auto connection = co_await pending.listener.accept();
    if (!connection) co_return failure(callback_closed_text);
    const auto deadline = runtime::Clock::now() + connection_limit;
    auto outcome = co_await serve_connection(std::move(*connection), pending, deadline);
    if (outcome) co_return std::move(*outcome);
  }
}

std::optional<CallbackOutcome> match_callback_request(const PendingSignIn& pending, std::string_view request) {
  if (!text::is_valid_utf8(request)) return std::nullopt;
  const auto words = words_of(request_line(request));
  if (words.empty() || words.front() != "GET") return CallbackOutcome{};
  if (words.size() < 2) return std::nullopt;
  return parse_callback(pending, words[1]);
}

CallbackOutcome parse_callback(const PendingSignIn& pending, std::string_view target) {
  const CallbackOutcome ignored{};
  const std::string expected_start = std::string(callback_path) + "?";
  if (target.size() < expected_start.size() || !target.starts_with(expected_start)) return ignored;
  if (target.find('#') != std::string_view::npos) return ignored;

  const auto fields = http::form_decode(callback_query(target.substr(expected_start.size())));
  if (has_repeated_name(fields)) return ignored;
  if (single_value(fields, "state") != pending.state) return ignored;
  if (single_value(fields, "iss") != pending.service_base) return ignored;

  const auto code = single_value(fields, "code");
  const auto error = single_value(fields, "error");
  if (code) {
    if (error || code->empty()) return ignored;
    return {CallbackOutcome::Kind::code, *code};
  }
  if (!error) return ignored;
  return {CallbackOutcome::Kind::error,
          std::string(*error == "access_denied" ? access_denied_text : not_authorized_text)};
}

}  // namespace velmora::desktop
