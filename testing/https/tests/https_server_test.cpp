#include "velmora/testing/https_server.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "velmora/http/client.hpp"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

http::Client client_for(const HttpsServer& server) {
  return *http::Client::create({.time_limit = 10s, .extra_ca_file = server.ca_file()});
}

TEST(HttpsServer, HandlerAnswersFromTheRequest) {
  auto server = HttpsServer::start();
  ASSERT_TRUE(server) << server.error();
  server->handle("/oauth2/oauth/token", [](const ReceivedRequest& request) {
    return Answer{.status = 201, .headers = {{"X-Method", request.method}}, .body = "echo " + request.body};
  });
  auto response = client_for(*server).send(
      {.method = http::Method::post, .url = server->base_url() + "/oauth2/oauth/token?a=1", .form = {{"code", "x y"}}});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status(), 201);
  EXPECT_EQ(response->header("x-method"), "POST");
  EXPECT_EQ(response->read_all(std::nullopt), "echo code=x+y");
  EXPECT_EQ(server->requests().at(0).path(), "/oauth2/oauth/token");
}

TEST(HttpsServer, DelayedAnswerDoesNotHoldBackOtherConnections) {
  auto server = HttpsServer::start();
  ASSERT_TRUE(server) << server.error();
  server->script("/slow", Answer{.delay = 5s});
  server->script("/fast", Answer{.body = "fast"});
  const http::Client client = client_for(*server);
  std::jthread slow([&] { (void)client.send({.url = server->base_url() + "/slow", .time_limit = 1s}); });
  ASSERT_TRUE(server->wait_for_requests(1, 5s));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(client.send({.url = server->base_url() + "/fast"})->read_all(std::nullopt), "fast");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_FALSE(server->wait_for_requests(3, 50ms));
}

TEST(HttpsServer, PacedBodyArrivesWholeWithItsTenPiecesTheIntervalApart) {
  auto server = HttpsServer::start();
  ASSERT_TRUE(server) << server.error();
  const std::string body(1000, 'p');
  constexpr auto interval = 150ms;
  server->script("/paced", Answer{.body = body, .ending = Ending::paced, .piece_interval = interval});
  const auto started = std::chrono::steady_clock::now();
  auto response = client_for(*server).send({.url = server->base_url() + "/paced"});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->read_all(std::nullopt), body);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 9 * interval);
}

}  // namespace
}  // namespace velmora::testing
