#include "velmora/http/client.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "built_in_roots.hpp"

namespace velmora::http {
namespace {

// Body bytes held between curl and the reader; past this curl is paused until they are read.
constexpr std::size_t pending_body_limit = 64 * 1024;
// Longest single wait for socket activity, so the exchange's deadline is looked at in time.
constexpr std::chrono::milliseconds longest_poll{200};

constexpr std::string_view form_content_type = "Content-Type: application/x-www-form-urlencoded";
// Switches off curl's own "Expect: 100-continue" on bodies over a mebibyte: refused with 417, curl
// would send the whole request again and hand on the 417 with the second answer's body.
constexpr std::string_view no_expectation = "Expect:";

// Owns a library handle and frees it with `release`.
template <auto release>
struct Releaser {
  template <typename Handle>
  void operator()(Handle* handle) const {
    release(handle);
  }
};

using EasyHandle = std::unique_ptr<CURL, Releaser<curl_easy_cleanup>>;
using MultiHandle = std::unique_ptr<CURLM, Releaser<curl_multi_cleanup>>;
using HeaderList = std::unique_ptr<curl_slist, Releaser<curl_slist_free_all>>;
using CertificateStore = std::unique_ptr<X509_STORE, Releaser<X509_STORE_free>>;
using Bio = std::unique_ptr<BIO, Releaser<BIO_free>>;

void free_infos(STACK_OF(X509_INFO) * infos) { sk_X509_INFO_pop_free(infos, X509_INFO_free); }
using InfoStack = std::unique_ptr<STACK_OF(X509_INFO), Releaser<free_infos>>;

using Certificate = std::unique_ptr<X509, Releaser<X509_free>>;

std::vector<Certificate> read_certificates(std::string_view pem) {
  std::vector<Certificate> certificates;
  const Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  const InfoStack infos(bio ? PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  for (int i = 0; infos && i < sk_X509_INFO_num(infos.get()); ++i) {
    X509* certificate = sk_X509_INFO_value(infos.get(), i)->x509;
    if (certificate != nullptr && X509_up_ref(certificate) == 1) certificates.emplace_back(certificate);
  }
  return certificates;
}

// Read once per process: parsing the whole bundle costs tens of milliseconds.
const std::vector<Certificate>& built_in_certificates() {
  static const std::vector<Certificate> certificates = read_certificates(built_in_roots());
  return certificates;
}

// False when there is nothing to add or a certificate cannot be added.
bool add_certificates(X509_STORE* store, const std::vector<Certificate>& certificates) {
  return !certificates.empty() && std::ranges::all_of(certificates, [&](const Certificate& certificate) {
    return X509_STORE_add_cert(store, certificate.get()) == 1;
  });
}

bool initialize_curl() {
  static const bool initialized = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return initialized;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::ranges::equal(a, b, {}, lower, lower);
}

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream contents;
  contents << file.rdbuf();
  if (file.bad()) return std::nullopt;
  return std::move(contents).str();
}

// Whether the stage a transfer reached is recorded (microseconds from the start: 0 until reached,
// then at least 1). Whatever curl cannot tell counts as reached.
bool reached(CURL* easy, CURLINFO stage) {
  curl_off_t at = 0;
  return curl_easy_getinfo(easy, stage, &at) != CURLE_OK || at != 0;
}

// Whether a byte of the request can have left. Every request here goes out once, over a
// connection of its own, in HTTP/1.1. For https nothing of the request is written before the TLS
// handshake with the server has finished (curl sends no early data and TCP Fast Open is off),
// whatever went to a proxy first: the CONNECT that asks for a tunnel counts among the written
// bytes but holds nothing of the request, and a handshake with the proxy itself is not the
// server's. For plain http the request is written as soon as the connection to the server or to
// the proxy stands, so only a transfer that never established it and wrote nothing provably sent
// nothing. Whatever curl cannot tell counts as sent.
bool request_may_have_left(CURL* easy) {
  const char* scheme = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_SCHEME, &scheme) != CURLE_OK) return true;
  if (scheme != nullptr && equal_ignoring_case(scheme, "https")) return reached(easy, CURLINFO_APPCONNECT_TIME_T);
  long written = 0;
  if (curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &written) != CURLE_OK || written != 0) return true;
  return reached(easy, CURLINFO_CONNECT_TIME_T);
}

// A time-out stays a time-out in every stage, marked when it provably sent nothing. Otherwise
// only a transfer that provably sent no byte of its request is a connect failure, whatever curl's
// code says: an answer that is not HTTP, for one, fails with a code of the connecting stage after
// the request has gone out.
SendFailure failure_of(CURLcode code, CURL* easy) {
  const bool nothing_sent = !request_may_have_left(easy);
  if (code == CURLE_OPERATION_TIMEDOUT) return {.kind = Failure::timed_out, .nothing_sent = nothing_sent};
  if (nothing_sent) return {.kind = Failure::connect_failed, .nothing_sent = true};
  return {.kind = Failure::transfer_failed};
}

}  // namespace

struct Client::Shared {
  ClientOptions options;
  // The trusted roots, handed to every connection: curl loading a whole bundle for each
  // connection would cost tens of milliseconds.
  CertificateStore roots;

  static CURLcode use_roots(CURL*, void* ssl_context, void* self) {
    auto* context = static_cast<SSL_CTX*>(ssl_context);
    SSL_CTX_set1_cert_store(context, static_cast<const Shared*>(self)->roots.get());
    return CURLE_OK;
  }
};

struct Response::Transfer {
  EasyHandle easy;
  MultiHandle multi;
  HeaderList header_list;
  std::shared_ptr<const void> client;  // keeps the roots alive while curl uses them
  std::string form_body;
  std::optional<std::chrono::steady_clock::time_point> deadline;

  int status = 0;
  std::vector<Header> headers;
  bool in_head = false;  // the status line of the head being received has come
  bool head_complete = false;
  std::string pending_body;
  bool paused = false;
  bool done = false;
  bool stopped = false;
  CURLcode result = CURLE_OK;

  ~Transfer() {
    if (multi && easy) curl_multi_remove_handle(multi.get(), easy.get());
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    static_cast<Transfer*>(self)->take_header_line({data, size * count});
    return size * count;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto& transfer = *static_cast<Transfer*>(self);
    if (transfer.pending_body.size() >= pending_body_limit) {
      transfer.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    transfer.pending_body.append(data, size * count);
    return size * count;
  }

  void take_header_line(std::string_view line) {
    if (head_complete) return;  // trailers of a chunked body
    // Only the first line of a head is its status line. An interim 1xx head may come first.
    if (!in_head) {
      in_head = true;
      headers.clear();
      return;
    }
    // The head ends at an empty line, as curl ends it; a line of blanks within it continues the
    // header before it, and the lines after it are headers still.
    if (line.empty() || line.front() == '\r' || line.front() == '\n') {
      // The status is the one curl read from that first line, however it was spaced.
      long code = 0;
      if (curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) code = 0;
      status = static_cast<int>(code);
      in_head = false;
      head_complete = status >= 200;
      return;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {  // obsolete line folding
      if (const std::string_view continued = trim_spaces(line); !continued.empty()) {
        headers.back().value += ' ';
        headers.back().value += continued;
      }
      return;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    headers.push_back({std::string(trim_spaces(line.substr(0, colon))), std::string(trim_spaces(line.substr(colon + 1)))});
  }

  // Runs the transfer until `ready` holds or the transfer has ended; a failure only when the
  // deadline passed or curl itself cannot go on (the transfer's own result is kept in `result`).
  template <typename Ready>
  std::optional<Failure> run_until(const Ready& ready) {
    while (!ready() && !done) {
      if (deadline && std::chrono::steady_clock::now() >= *deadline) return Failure::timed_out;
      int running = 0;
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) return Failure::transfer_failed;
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg == CURLMSG_DONE) {
          done = true;
          result = message->data.result;
        }
      }
      if (ready() || done) break;
      auto wait = longest_poll;
      if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        wait = std::clamp(left, std::chrono::milliseconds{0}, longest_poll);
      }
      if (curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr) != CURLM_OK) {
        return Failure::transfer_failed;
      }
    }
    return std::nullopt;
  }

  void resume() {
    if (!paused) return;
    paused = false;
    curl_easy_pause(easy.get(), CURLPAUSE_CONT);
  }
};

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::status() const { return transfer_->status; }

std::optional<std::string> Response::header(std::string_view name) const {
  for (const Header& header : transfer_->headers) {
    if (equal_ignoring_case(header.name, name)) return header.value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Response::content_length() const {
  curl_off_t length = -1;
  if (curl_easy_getinfo(transfer_->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(length);
}

std::expected<BodyEnd, Failure> Response::read_body(const std::function<bool(std::string_view piece)>& on_piece,
                                                    std::optional<std::uint64_t> cap) {
  if (const auto declared = content_length(); cap && declared && *declared > *cap) {
    return std::unexpected(Failure::body_too_large);
  }
  Transfer& transfer = *transfer_;
  std::uint64_t received = 0;
  bool too_large = false;
  while (!transfer.stopped) {
    const auto failure = transfer.run_until([&] { return !transfer.pending_body.empty(); });
    if (!transfer.pending_body.empty()) {
      const std::string piece = std::exchange(transfer.pending_body, {});
      too_large = cap && piece.size() > *cap - received;
      if (too_large || !on_piece(piece)) {
        transfer.stopped = true;
        break;
      }
      received += piece.size();
      transfer.resume();
      continue;
    }
    if (failure) return std::unexpected(*failure);
    if (transfer.done) {
      if (transfer.result != CURLE_OK) {
        return std::unexpected(transfer.result == CURLE_OPERATION_TIMEDOUT ? Failure::timed_out : Failure::transfer_failed);
      }
      return BodyEnd::complete;
    }
  }
  // Stopping ends the transfer: its connection is closed and nothing more is read.
  curl_multi_remove_handle(transfer.multi.get(), transfer.easy.get());
  transfer.multi.reset();
  if (too_large) return std::unexpected(Failure::body_too_large);
  return BodyEnd::stopped;
}

std::expected<std::string, Failure> Response::read_all(std::optional<std::size_t> cap) {
  std::string body;
  const auto end = read_body(
      [&](std::string_view piece) {
        body.append(piece);
        return true;
      },
      cap);
  if (!end) return std::unexpected(end.error());
  return body;
}

Client::Client(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}

std::expected<Client, Failure> Client::create(ClientOptions options) {
  if (!initialize_curl()) return std::unexpected(Failure::setup_failed);
  auto shared = std::make_shared<Shared>();
  shared->roots.reset(X509_STORE_new());
  if (!shared->roots) return std::unexpected(Failure::setup_failed);
  const bool roots_loaded = options.roots == CertificateRoots::built_in
                                ? add_certificates(shared->roots.get(), built_in_certificates())
                                : X509_STORE_set_default_paths(shared->roots.get()) == 1;
  if (!roots_loaded) return std::unexpected(Failure::setup_failed);
  if (options.extra_ca_file) {
    const auto extra = read_file(*options.extra_ca_file);
    if (!extra || !add_certificates(shared->roots.get(), read_certificates(*extra))) {
      return std::unexpected(Failure::setup_failed);
    }
  }
  shared->options = std::move(options);
  return Client(std::move(shared));
}

std::expected<Response, SendFailure> Client::send(const Request& request) const {
  auto transfer = std::make_unique<Response::Transfer>();
  transfer->easy.reset(curl_easy_init());
  transfer->multi.reset(curl_multi_init());
  if (!transfer->easy || !transfer->multi) return std::unexpected(SendFailure{Failure::connect_failed, true});
  transfer->client = shared_;
  CURL* easy = transfer->easy.get();
  const ClientOptions& options = shared_->options;

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // HTTP/2 lets a server refuse a stream after reading the request, and curl then sends the
  // request again on a new connection: a token in it would leave more than once.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!options.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());

  if (const auto limit = request.time_limit ? request.time_limit : options.time_limit) {
    transfer->deadline = std::chrono::steady_clock::now() + *limit;
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(limit->count(), 1)));
  }

  // curl loads no roots of its own; the connection gets the client's store.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Shared::use_roots);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<Shared*>(shared_.get()));

  curl_slist* list = nullptr;
  const auto add_header = [&](const std::string& line) {
    if (curl_slist* longer = curl_slist_append(list, line.c_str())) list = longer;
  };
  for (const Header& header : request.headers) add_header(header.name + ": " + header.value);
  add_header(std::string(no_expectation));
  if (request.method == Method::post) {
    add_header(std::string(form_content_type));
    transfer->form_body = form_encode(request.form);
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->form_body.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->form_body.size()));
  }
  transfer->header_list.reset(list);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Response::Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Response::Transfer::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());

  if (curl_multi_add_handle(transfer->multi.get(), easy) != CURLM_OK) {
    return std::unexpected(SendFailure{Failure::connect_failed, true});
  }

  Response::Transfer& running = *transfer;
  if (const auto failure = running.run_until([&] { return running.head_complete; })) {
    if (*failure == Failure::timed_out) return std::unexpected(failure_of(CURLE_OPERATION_TIMEDOUT, easy));
    return std::unexpected(SendFailure{*failure});
  }
  if (!running.head_complete) {
    if (running.result == CURLE_OK) return std::unexpected(SendFailure{Failure::transfer_failed});
    return std::unexpected(failure_of(running.result, easy));
  }
  return Response(std::move(transfer));
}

}  // namespace velmora::http
