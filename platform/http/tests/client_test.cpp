#include "velmora/http/client.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "velmora/testing/https_server.hpp"
#include "velmora/testing/proxy_environment.hpp"
#include "velmora/testing/silent_listener.hpp"
#include "velmora/testing/refusing_h2_server.hpp"

namespace velmora::http {

void PrintTo(Failure failure, std::ostream* out) {
  constexpr const char* names[] = {"connect_failed", "timed_out", "transfer_failed", "body_too_large", "setup_failed"};
  *out << names[static_cast<int>(failure)];
}

namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Ending;
using testing::HttpsServer;

constexpr std::size_t service_body_cap = 1'048'576;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = HttpsServer::start();
    ASSERT_TRUE(started) << started.error();
    server.emplace(std::move(*started));
  }

  Client client(ClientOptions options = {}) const {
    if (!options.extra_ca_file && options.roots == CertificateRoots::built_in) options.extra_ca_file = server->ca_file();
    auto made = Client::create(std::move(options));
    EXPECT_TRUE(made);
    return std::move(*made);
  }

  std::string url(std::string_view path) const { return server->base_url() + std::string(path); }

  std::optional<HttpsServer> server;
};

TEST_F(ClientTest, GetReturnsStatusHeadersAndBody) {
  server->script("/v1/services", Answer{.status = 200,
                                        .headers = {{"Retry-After", "5"}, {"retry-after", "9"}, {"X-Empty", ""}},
                                        .body = R"({"services":[]})"});
  auto response = client({.user_agent = "Ferrowind-Mount/0.3.4 (windows; x86_64)"})
                      .send({.url = url("/v1/services?x=1"), .headers = {{"Authorization", "Bearer abc"}}});
  ASSERT_TRUE(response) << static_cast<int>(response.error().kind);
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->header("RETRY-after"), "5");
  EXPECT_EQ(response->header("x-empty"), "");
  EXPECT_EQ(response->header("Location"), std::nullopt);
  EXPECT_EQ(response->content_length(), 15u);
  EXPECT_EQ(response->read_all(service_body_cap), R"({"services":[]})");

  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/v1/services?x=1");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer abc");
  EXPECT_EQ(requests[0].header("User-Agent"), "Ferrowind-Mount/0.3.4 (windows; x86_64)");
}

TEST_F(ClientTest, PostSendsAFormBody) {
  server->script("/oauth2/oauth/token", Answer{.status = 400, .body = "{}"});
  auto response = client().send({.method = Method::post,
                                 .url = url("/oauth2/oauth/token"),
                                 .form = {{"grant_type", "refresh_token"}, {"refresh_token", "a+b c"}}});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status(), 400);
  const auto request = server->requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(request.body, "grant_type=refresh_token&refresh_token=a%2Bb+c");
  EXPECT_EQ(request.header("User-Agent"), std::nullopt);
}

TEST_F(ClientTest, RequestHeadersReplaceDefaults) {
  server->script("/latest.json", Answer{.status = 204});
  auto response = client({.user_agent = "Ferrowind-Mount/0.3.4 (windows; x86_64)"})
                      .send({.url = url("/latest.json"),
                             .headers = {{"User-Agent", "Ferrowind-Mount/0.3.4"}, {"Accept", "application/json"}}});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status(), 204);
  const auto request = server->requests().at(0);
  EXPECT_EQ(request.header("User-Agent"), "Ferrowind-Mount/0.3.4");
  EXPECT_EQ(request.header("Accept"), "application/json");
}

TEST_F(ClientTest, RedirectIsReturnedNotFollowed) {
  server->script("/start", Answer{.status = 302, .headers = {{"Location", url("/elsewhere")}}, .body = "moved"});
  server->script("/elsewhere", Answer{.status = 200});
  auto response = client().send({.url = url("/start")});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status(), 302);
  EXPECT_EQ(response->header("location"), url("/elsewhere"));
  EXPECT_EQ(response->read_all(service_body_cap), "moved");
  EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(ClientTest, ScriptedAnswersComeInOrderAndTheLastRepeats) {
  server->script("/v1/services", {Answer{.status = 401}, Answer{.status = 200}});
  const Client http = client();
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) statuses.push_back(http.send({.url = url("/v1/services")})->status());
  EXPECT_EQ(statuses, (std::vector<int>{401, 200, 200}));
  EXPECT_EQ(http.send({.url = url("/unknown")})->status(), 404);
}

TEST_F(ClientTest, RefusedConnectionIsAConnectFailure) {
  const Client http = client();
  const std::string refused = url("/x");
  server.reset();  // nothing listens on its port any more
  EXPECT_EQ(http.send({.url = refused}).error(), Failure::connect_failed);
}

TEST_F(ClientTest, UntrustedCertificateIsAConnectFailure) {
  auto other = HttpsServer::start();  // its own CA, which the client does not trust
  ASSERT_TRUE(other);
  other->script("/x", Answer{});
  EXPECT_EQ(client().send({.url = other->base_url() + "/x"}).error(), Failure::connect_failed);
  EXPECT_TRUE(other->requests().empty());
}

TEST_F(ClientTest, CertificateForAnotherNameIsAConnectFailure) {
  EXPECT_EQ(client().send({.url = "https://other.localhost:" + std::to_string(server->port()) + "/"}).error(),
            Failure::connect_failed);
}

TEST_F(ClientTest, WildcardNamesUnderLocalhostReachTheServer) {
  auto authority = testing::TestAuthority::create(server->ca_file().parent_path());
  ASSERT_TRUE(authority);
  auto hosts = HttpsServer::start({.authority = *authority, .names = {"*.servers.localhost"}});
  ASSERT_TRUE(hosts);
  hosts->script("/health", Answer{.body = "{}"});
  auto response = client({.extra_ca_file = authority->ca_file()})
                      .send({.url = "https://Alpha.servers.localhost:" + std::to_string(hosts->port()) + "/health"});
  ASSERT_TRUE(response) << static_cast<int>(response.error().kind);
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(hosts->requests().at(0).header("Host"), "Alpha.servers.localhost:" + std::to_string(hosts->port()));
}

TEST_F(ClientTest, SystemStoreRefusesTheTestCaUnlessGivenAsExtraFile) {
  server->script("/apps/latest.json", Answer{.status = 204});
  EXPECT_EQ(client({.roots = CertificateRoots::system}).send({.url = url("/apps/latest.json")}).error(),
            Failure::connect_failed);
  auto response = client({.roots = CertificateRoots::system, .extra_ca_file = server->ca_file()})
                      .send({.url = url("/apps/latest.json")});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status(), 204);
}

TEST_F(ClientTest, ExtraCaFileWithoutCertificatesFailsToBuildTheClient) {
  const auto folder = server->ca_file().parent_path();
  std::ofstream(folder / "empty.pem") << "no certificate here\n";
  for (const auto& file : {folder / "missing.pem", folder / "empty.pem"}) {
    EXPECT_EQ(Client::create({.extra_ca_file = file}).error(), Failure::setup_failed) << file;
  }
}

TEST_F(ClientTest, SlowAnswerTimesOutAndIsNotAConnectFailure) {
  server->script("/slow", Answer{.delay = 5s});
  EXPECT_EQ(client({.time_limit = 300ms}).send({.url = url("/slow")}).error(), Failure::timed_out);
  EXPECT_EQ(client().send({.url = url("/slow"), .time_limit = 300ms}).error(), Failure::timed_out);
}

TEST_F(ClientTest, TimeLimitCoversTheWholeBody) {
  server->script("/download", Answer{.body = "start", .ending = Ending::endless});
  // Long enough for the head to arrive on a loaded machine; the endless body outlasts any limit.
  auto response = client({.time_limit = 3s}).send({.url = url("/download")});
  ASSERT_TRUE(response);
  std::size_t received = 0;
  const auto end = response->read_body([&](std::string_view piece) {
    received += piece.size();
    return true;
  });
  EXPECT_EQ(end.error(), Failure::timed_out);
  EXPECT_GT(received, 0u);
}

TEST_F(ClientTest, PlainHttpPeerOnAnHttpsAddressIsAConnectFailure) {
  auto plain = HttpsServer::start({.tls = false});
  ASSERT_TRUE(plain);
  plain->script("/oauth2/oauth/token", Answer{});
  const std::string address = "https://127.0.0.1:" + std::to_string(plain->port()) + "/oauth2/oauth/token";
  EXPECT_EQ(client().send({.method = Method::post, .url = address, .form = {{"a", "b"}}}).error(),
            Failure::connect_failed);
  EXPECT_TRUE(plain->requests().empty());
}

struct NotHttpCase {
  const char* name;
  std::string bytes;
};

// Once the request has gone out, an answer that is not HTTP/1.x must not read as "could not
// connect": the peer has seen the request.
TEST_F(ClientTest, AnswerThatIsNotHttpAfterTheRequestIsATransferFailure) {
  const NotHttpCase cases[] = {
      {"an HTML page without a status line", "<html>502 Bad Gateway</html>"},
      {"a line of text", "Service busy\r\n"},
      {"an unknown HTTP version", "HTTP/1.7 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"a status line without a code", "HTTP/1.1 OK\r\n\r\n"},
      {"NUL bytes", std::string(16, '\0')},
      {"nothing at all", ""},
  };
  const Client http = client();
  std::size_t sent = 0;
  for (const auto& [name, bytes] : cases) {
    server->script("/oauth2/oauth/token", Answer{.raw = bytes});
    const auto response = http.send({.method = Method::post, .url = url("/oauth2/oauth/token"), .form = {{"a", "b"}}});
    ASSERT_FALSE(response) << name;
    EXPECT_EQ(response.error(), Failure::transfer_failed) << name;
    EXPECT_EQ(server->requests().size(), ++sent) << name;
  }
}

struct StatusCase {
  const char* name;
  std::string head;  // up to the headers every row ends with
  int status;
};

// The status is the one the transport read: the first line of the final head, read as curl reads
// it. A later line that merely starts like a status line is a header like any other.
TEST_F(ClientTest, StatusIsTheFirstLineOfTheFinalHead) {
  const StatusCase cases[] = {
      {"a line like a status line inside a success", "HTTP/1.1 200 OK\r\nHTTP/1.1 429 x: y\r\n", 200},
      {"a line like a status line inside a refusal", "HTTP/1.1 400 Bad Request\r\nHTTP/1.1 200 x: y\r\n", 400},
      {"two spaces after the version", "HTTP/1.1  200 OK\r\n", 200},
      {"an interim answer first", "HTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\nHTTP/1.1 201 Created\r\n", 201},
      {"lines of blanks that continue headers",
       "HTTP/1.1 429 Too Many Requests\r\nX-Note: a\r\n \t\r\nX-Final: yes\r\n \r\n", 429},
  };
  const Client http = client();
  for (const auto& [name, head, status] : cases) {
    SCOPED_TRACE(name);
    server->script("/oauth2/oauth/token", Answer{.raw = head + "Content-Length: 2\r\nX-Final: yes\r\n\r\n{}"});
    auto response = http.send({.method = Method::post, .url = url("/oauth2/oauth/token"), .form = {{"a", "b"}}});
    ASSERT_TRUE(response) << static_cast<int>(response.error().kind);
    EXPECT_EQ(response->status(), status);
    EXPECT_EQ(response->header("X-Final"), "yes");
    EXPECT_EQ(response->header("Link"), std::nullopt) << "a header of an interim answer";
    EXPECT_EQ(response->read_all(service_body_cap), "{}");
  }
}

// curl asks before it sends a body over a mebibyte (Expect: 100-continue); refused with 417, it
// sends the request again and hands on the 417 with the second answer's body. No request asks,
// so each is written once and its answer is the one read.
TEST_F(ClientTest, LargeFormBodyIsWrittenOnceWithoutAskingToContinue) {
  auto refusing = HttpsServer::start({.refuses_expectations = true});
  ASSERT_TRUE(refusing) << refusing.error();
  refusing->script("/oauth2/oauth/token", Answer{.body = "{}"});
  const std::vector<FormField> form = {{"refresh_token", std::string(350'000, '/')}};  // "/" is sent as %2F
  ASSERT_GT(form_encode(form).size(), 1'048'576u);

  auto response = client({.extra_ca_file = refusing->ca_file()})
                      .send({.method = Method::post, .url = refusing->base_url() + "/oauth2/oauth/token", .form = form});
  ASSERT_TRUE(response) << static_cast<int>(response.error().kind);
  const int status = response->status();
  EXPECT_EQ(response->read_all(service_body_cap), "{}");  // the transfer has ended

  const auto arrived = refusing->requests();
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived[0].header("Expect"), std::nullopt);
  EXPECT_EQ(arrived[0].body, form_encode(form));
  EXPECT_EQ(status, 200);
}

TEST_F(ClientTest, DroppedConnectionIsATransferFailure) {
  server->script("/oauth2/oauth/token", Answer{.ending = Ending::dropped});
  EXPECT_EQ(client().send({.method = Method::post, .url = url("/oauth2/oauth/token"), .form = {{"a", "b"}}}).error(),
            Failure::transfer_failed);
  EXPECT_EQ(server->requests().size(), 1u);
}

// A server that refuses HTTP/2 streams invites the client to send the request again; every
// request must leave once, so the client speaks HTTP/1.1 only, one request per connection.
TEST_F(ClientTest, RequestLeavesOnceWhenTheServerOffersHttp2AndRefusesItsStreams) {
  auto h2 = testing::RefusingH2Server::start({.status = 200, .body = R"({"ok":true})"});
  ASSERT_TRUE(h2) << h2.error();
  auto response = client({.time_limit = 10s, .extra_ca_file = h2->ca_file()})
                      .send({.method = Method::post,
                             .url = h2->base_url() + "/oauth2/oauth/token",
                             .form = {{"refresh_token", "only-once"}}});
  const auto arrived = h2->requests();
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived[0].http_version, "1.1");
  EXPECT_EQ(arrived[0].body, "refresh_token=only-once");
  ASSERT_TRUE(response) << static_cast<int>(response.error().kind);
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->read_all(service_body_cap), R"({"ok":true})");
}

enum class ProxyKind { answers_502, not_listening, silent };

struct ProxyCase {
  const char* name;
  bool tls;  // the address asked for is https
  ProxyKind proxy;
  std::optional<Failure> failure;  // none: the proxy's answer comes back as the response
  bool nothing_sent;               // what the failure tells
  const char* proxy_saw;           // the method of the one request the proxy received, or ""
};

// A limit for the rows whose proxy never answers, short so that they end soon.
constexpr auto silent_proxy_limit = 300ms;

// What a proxy that refuses or hangs tells about the request: through a tunnel (https) nothing of
// the request leaves before the TLS handshake with the server, so a refused tunnel is a connect
// failure and a tunnel that never stands is a time-out that sent nothing; a plain-http request
// goes to the proxy whole, so the proxy's answer is a response, and its silence a time-out after
// the request may have left.
TEST_F(ClientTest, ProxyThatRefusesIsAConnectFailureOnlyWhenTheRequestCannotHaveLeft) {
  const ProxyCase cases[] = {
      {"https through a proxy that answers CONNECT with 502", true, ProxyKind::answers_502, Failure::connect_failed,
       true, "CONNECT"},
      {"https through a proxy that is not listening", true, ProxyKind::not_listening, Failure::connect_failed, true,
       ""},
      {"https through a proxy that never answers CONNECT", true, ProxyKind::silent, Failure::timed_out, true, ""},
      {"http through a proxy that answers with 502", false, ProxyKind::answers_502, std::nullopt, false, "POST"},
      {"http through a proxy that is not listening", false, ProxyKind::not_listening, Failure::connect_failed, true,
       ""},
      {"http through a proxy that never answers", false, ProxyKind::silent, Failure::timed_out, false, ""},
  };
  auto plain = HttpsServer::start({.tls = false});
  ASSERT_TRUE(plain);
  for (const auto& [name, tls, proxy_kind, failure, nothing_sent, proxy_saw] : cases) {
    SCOPED_TRACE(name);
    auto silent = testing::SilentListener::start();
    ASSERT_TRUE(silent) << silent.error();
    auto started = HttpsServer::start({.tls = false});
    ASSERT_TRUE(started);
    std::optional<HttpsServer> proxy(std::move(*started));
    const std::string address = (tls ? server->base_url() : plain->base_url()) + "/oauth2/oauth/token";
    const std::string authority = "127.0.0.1:" + std::to_string(tls ? server->port() : plain->port());
    proxy->script(authority, Answer{.status = 502});  // the target of a CONNECT
    proxy->script(address, Answer{.status = 502});    // the target of a request handed on
    const std::string proxy_url = proxy_kind == ProxyKind::silent ? silent->base_url() : proxy->base_url();
    if (proxy_kind != ProxyKind::answers_502) proxy.reset();

    const testing::ProxyEnvironment proxied(proxy_url);
    const auto response = client().send({.method = Method::post,
                                         .url = address,
                                         .form = {{"refresh_token", "r"}},
                                         .time_limit = proxy_kind == ProxyKind::silent
                                                           ? std::optional(silent_proxy_limit)
                                                           : std::nullopt});

    if (failure) {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error(), *failure);
      EXPECT_EQ(response.error().nothing_sent, nothing_sent);
    } else {
      ASSERT_TRUE(response) << static_cast<int>(response.error().kind);
      EXPECT_EQ(response->status(), 502);
    }
    const auto seen = proxy ? proxy->requests() : std::vector<testing::ReceivedRequest>{};
    ASSERT_EQ(seen.size(), std::string_view(proxy_saw).empty() ? 0u : 1u);
    if (!seen.empty()) {
      EXPECT_EQ(seen[0].method, proxy_saw);
    }
  }
  EXPECT_TRUE(server->requests().empty());
  EXPECT_TRUE(plain->requests().empty());
}

TEST_F(ClientTest, BodyShorterThanDeclaredFailsToRead) {
  server->script("/short", Answer{.body = "only this", .declared_length = 100});
  auto response = client().send({.url = url("/short")});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->content_length(), 100u);
  EXPECT_EQ(response->read_all(service_body_cap).error(), Failure::transfer_failed);
}

struct CapCase {
  const char* name;
  Answer answer;
  bool accepted;
};

TEST_F(ClientTest, BodyCapRefusesDeclaredOrStreamedExcess) {
  const std::string at_cap(service_body_cap, 'a');
  const CapCase cases[] = {
      {"exactly the cap", Answer{.body = at_cap}, true},
      {"exactly the cap, length not declared", Answer{.headers = {{"Transfer-Encoding", "chunked"}},
                                                      .body = "100000\r\n" + at_cap + "\r\n0\r\n\r\n",
                                                      .declared_length = std::nullopt,
                                                      .ending = Ending::complete},
       true},
      {"one byte over the cap", Answer{.body = at_cap + "a"}, false},
      {"declared over the cap", Answer{.body = "{}", .declared_length = service_body_cap + 1}, false},
      {"streamed past the cap without a length", Answer{.ending = Ending::endless}, false},
  };
  const Client http = client({.time_limit = 10s});
  for (const auto& [name, answer, accepted] : cases) {
    server->script("/body", answer);
    auto response = http.send({.url = url("/body")});
    ASSERT_TRUE(response) << name;
    const auto body = response->read_all(service_body_cap);
    if (accepted) {
      ASSERT_TRUE(body) << name;
      EXPECT_EQ(*body, at_cap) << name;
    } else {
      EXPECT_EQ(body.error(), Failure::body_too_large) << name;
    }
  }
}

TEST_F(ClientTest, DeclaredLengthIsKnownBeforeTheBody) {
  server->script("/installer", Answer{.body = "MZ", .declared_length = 10'000'000, .ending = Ending::endless});
  auto response = client({.time_limit = 10s}).send({.url = url("/installer")});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->content_length(), 10'000'000u);
  EXPECT_EQ(response->read_all(4096).error(), Failure::body_too_large);
}

TEST_F(ClientTest, ReaderCanStopAnEndlessBody) {
  server->script("/download", Answer{.body = "start", .ending = Ending::endless});
  auto response = client({.time_limit = 10s}).send({.url = url("/download")});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->content_length(), std::nullopt);
  std::string received;
  const auto end = response->read_body([&](std::string_view piece) {
    received += piece;
    return received.size() < 100'000;
  });
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, BodyEnd::stopped);
  EXPECT_TRUE(received.starts_with("startxxx"));
}

TEST(PlainHttp, ServesAndIsRead) {
  auto server = HttpsServer::start({.tls = false});
  ASSERT_TRUE(server);
  server->script("/health", Answer{.body = R"({"ok":true})"});
  EXPECT_EQ(server->base_url().substr(0, 7), "http://");
  auto response = Client::create({})->send({.url = server->base_url() + "/health"});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->read_all(std::nullopt), R"({"ok":true})");
}

}  // namespace
}  // namespace velmora::http
