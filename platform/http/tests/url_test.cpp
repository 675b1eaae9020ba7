#include "velmora/http/url.hpp"

#include <gtest/gtest.h>

namespace velmora::http {
namespace {

struct NormaliseCase {
  std::string text;
  std::string normal;
};

TEST(ParseUrl, Normalises) {
  const NormaliseCase cases[] = {
      {"HTTPS://Updates.Example.COM:443/apps/X.exe", "https://updates.example.com/apps/X.exe"},
      {"http://h:80", "http://h/"},
      {"https://h:0443/", "https://h/"},
      {"https://h:8443/", "https://h:8443/"},
      {"http://h:443/", "http://h:443/"},
      {"https://h:/p", "https://h/p"},
      {"https://h/a/./b/../c", "https://h/a/c"},
      {"https://h/a/%2e%2E/b/.", "https://h/b/"},
      {"https://h/../..", "https://h/"},
      {"https://h/A%2fB?Q=1#F", "https://h/A%2fB?Q=1#F"},
      {"https://h/p?", "https://h/p?"},
      {"https://h/p#", "https://h/p#"},
      {"https://user:pass@h/", "https://user:pass@h/"},
      {"https://user:@h/", "https://user@h/"},
      {"http://[::1]:8080/x", "http://[::1]:8080/x"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
  };
  for (const auto& [text, normal] : cases) {
    const auto url = parse_url(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(url->text(), normal) << text;
  }
}

TEST(ParseUrl, TellsEmptyQueryAndFragmentFromAbsentOnes) {
  const auto bare = parse_url("https://h/p?#");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->query, "");
  EXPECT_EQ(bare->fragment, "");
  const auto plain = parse_url("https://h/p");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->query);
  EXPECT_FALSE(plain->fragment);
}

TEST(ParseUrl, SplitsTheParts) {
  const auto url = parse_url("HTTPS://Me:Secret@Example.com:8443/a%20b?x=1&y#top");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->user, "Me");
  EXPECT_EQ(url->password, "Secret");
  EXPECT_EQ(url->host, "example.com");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a%20b");
  EXPECT_EQ(url->query, "x=1&y");
  EXPECT_EQ(url->fragment, "top");
}

TEST(ParseUrl, RefusesWhatIsNotAnAbsoluteUrl) {
  for (const char* text : {"", "/callback?x=1", "example.com/x", "https://h:65536/", "https://h:12a/", "https:///p",
                           "https:p", "http://h/a b", "http://h/\xC3\xA9"}) {
    EXPECT_FALSE(parse_url(text)) << text;
  }
}

TEST(WithQuery, AppendsFormEncodedFields) {
  const std::vector<FormField> fields = {{"scope", "profile offline_access"}, {"details", "[{\"type\":\"zelto\"}]"}};
  const std::string encoded = "scope=profile+offline_access&details=%5B%7B%22type%22%3A%22zelto%22%7D%5D";
  EXPECT_EQ(with_query(*parse_url("https://h/oauth2/oauth/authorize"), fields).text(),
            "https://h/oauth2/oauth/authorize?" + encoded);
  EXPECT_EQ(with_query(*parse_url("https://h/p?a=1"), fields).text(), "https://h/p?a=1&" + encoded);
  EXPECT_EQ(with_query(*parse_url("https://h/p?"), fields).text(), "https://h/p?" + encoded);
}

}  // namespace
}  // namespace velmora::http
