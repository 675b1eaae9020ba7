#include "velmora/desktop/oauth/sign_in_request.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "oauth_fixture.hpp"
#include "velmora/http/form.hpp"

namespace velmora::desktop {
namespace {

using test::a_pending_sign_in;
using test::test_service_base;

// The verifier and challenge of RFC 7636, appendix B.
constexpr std::string_view rfc_verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr std::string_view rfc_challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

TEST(SignInRequest, tokens_are_43_url_safe_characters_and_differ) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::set<std::string> seen;
  for (int round = 0; round < 64; ++round) {
    const auto token = random_urlsafe_token();
    EXPECT_EQ(token.size(), 43U);
    EXPECT_EQ(token.find_first_not_of(alphabet), std::string::npos) << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 64U);
}

TEST(SignInRequest, the_challenge_is_the_s256_of_the_verifier) {
  EXPECT_EQ(code_challenge(rfc_verifier), rfc_challenge);
}

TEST(SignInRequest, the_read_only_address_carries_every_parameter_in_order_and_form_encoded) {
  test::LoopbackRuntime loopback;
  auto pending = a_pending_sign_in(loopback.runtime);
  pending.redirect_uri = "http://127.0.0.1:4567/callback";
  pending.code_verifier = rfc_verifier;
  pending.state = "the-state";
  auto address = authorize_url(pending, true);
  ASSERT_TRUE(address);
  EXPECT_EQ(address->text(),
            "https://service.test/oauth2/oauth/authorize?client_id=ferrowind-mount&response_type=code"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A4567%2Fcallback"
            "&scope=profile+services.read+services.credentials.scoped+services.single+offline_access"
            "&state=the-state&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
            "&code_challenge_method=S256"
            "&authorization_details=%5B%7B%22actions%22%3A%5B%22filemanager%2Flistdirectory%22%2C"
            "%22filemanager%2Fstatsfile%22%2C%22filemanager%2Freadfile%22%5D%2C%22type%22%3A%22zelto%22%7D%5D");
}

TEST(SignInRequest, the_read_write_address_asks_for_the_seven_actions) {
  test::LoopbackRuntime loopback;
  auto address = authorize_url(a_pending_sign_in(loopback.runtime), false);
  ASSERT_TRUE(address && address->query);
  std::string details;
  for (const auto& field : http::form_decode(*address->query)) {
    if (field.name == "authorization_details") details = field.value;
  }
  EXPECT_EQ(details,
            R"([{"actions":["filemanager/listdirectory","filemanager/statsfile","filemanager/readfile",)"
            R"("filemanager/writefile","filemanager/createdir","filemanager/renamefile","filemanager/destroy"],)"
            R"("type":"zelto"}])");
}

TEST(SignInRequest, a_base_that_does_not_parse_is_an_invalid_endpoint) {
  test::LoopbackRuntime loopback;
  auto pending = a_pending_sign_in(loopback.runtime);
  pending.service_base = "https://bad host/oauth2";
  EXPECT_EQ(authorize_url(pending, true).error(), "Invalid sign-in endpoint.");
}

TEST(SignInRequest, only_the_authorization_endpoint_of_the_service_is_opened) {
  for (const std::string address : {
           "https://service.test/oauth2/oauth/authorize/more?client_id=x",
           "https://service.test/oauth/authorize",
           "https://service.test/oauth2/oauth/authorizes",
           "http://service.test/oauth2/oauth/authorize",
           "https://service.test:8443/oauth2/oauth/authorize",
           "https://other.test/oauth2/oauth/authorize",
       }) {
    auto url = http::parse_url(address);
    ASSERT_TRUE(url) << address;
    EXPECT_EQ(open_browser(*url, test_service_base).error(), "Invalid sign-in address.") << address;
  }
}

}  // namespace
}  // namespace velmora::desktop
