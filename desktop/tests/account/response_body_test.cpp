#include "account_fixture.hpp"

namespace velmora::desktop::test {
namespace {

class ResponseBodyTest : public AccountTest {
 protected:
  std::expected<std::string, std::string> read_answer(Answer answer) {
    service.script(services_endpoint, {std::move(answer)});
    AccountClient client = new_client();
    auto response = client.http_client.send(
        http::Request{.method = http::Method::get, .url = client.base + "/v1/services", .headers = {}, .form = {},
                      .time_limit = std::nullopt});
    if (!response) return std::unexpected("no response");
    return read_service_body(*response);
  }
};

TEST_F(ResponseBodyTest, BodyOfExactlyTheLimitIsRead) {
  auto body = read_answer(Answer{.status = 200, .headers = {}, .body = std::string(1'048'576, 'x')});
  ASSERT_TRUE(body);
  EXPECT_EQ(body->size(), 1'048'576U);
}

TEST_F(ResponseBodyTest, LargerBodyIsRefusedDeclaredOrStreamed) {
  const std::string oversized = "Ferrowind returned an oversized response.";
  // Declared: refused before reading, so the missing body is never noticed.
  EXPECT_EQ(read_answer(Answer{.status = 200, .headers = {}, .body = {}, .declared_length = 1'048'577}).error(),
            oversized);
  // Streamed without a declared length and without end: refused once it passes the limit.
  EXPECT_EQ(read_answer(Answer{.status = 200, .headers = {}, .body = std::string(1'048'577, 'x'),
                               .declared_length = std::nullopt, .ending = Ending::endless})
                .error(),
            oversized);
}

TEST_F(ResponseBodyTest, BodyCutShortCannotBeRead) {
  EXPECT_EQ(read_answer(Answer{.status = 200, .headers = {}, .body = "partial", .declared_length = 1000}).error(),
            "Could not read the Ferrowind response.");
}

}  // namespace
}  // namespace velmora::desktop::test
