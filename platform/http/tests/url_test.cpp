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

struct PartsCase {
  std::string text;
  std::optional<std::string> host;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  std::string normal;
};

// Texts whose parts are easy to get wrong: an empty path followed by a bare "?" or "#", and a
// path without a host that begins with "//" once its dot segments are gone, which must not turn
// into a host when written out and read again.
TEST(ParseUrl, ReadsAwkwardPathsWithoutInventingAHost) {
  const PartsCase cases[] = {
      {"a:?", std::nullopt, "", "", std::nullopt, "a:?"},
      {"foo:#", std::nullopt, "", std::nullopt, "", "foo:#"},
      {"a:?#", std::nullopt, "", "", "", "a:?#"},
      {"a:", std::nullopt, "", std::nullopt, std::nullopt, "a:"},
      {"a:/.//b", std::nullopt, "//b", std::nullopt, std::nullopt, "a:/.//b"},
      {"ferrowind-mount:/..//evil.example/x", std::nullopt, "//evil.example/x", std::nullopt, std::nullopt,
       "ferrowind-mount:/.//evil.example/x"},
      {"a:/%2e//b?q", std::nullopt, "//b", "q", std::nullopt, "a:/.//b?q"},
      {"a:/./", std::nullopt, "/", std::nullopt, std::nullopt, "a:/"},
      {"a:///b", "", "/b", std::nullopt, std::nullopt, "a:///b"},
      {"a://h/..//b", "h", "//b", std::nullopt, std::nullopt, "a://h//b"},
  };
  for (const auto& [text, host, path, query, fragment, normal] : cases) {
    const auto url = parse_url(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(url->host, host) << text;
    EXPECT_EQ(url->path, path) << text;
    EXPECT_EQ(url->query, query) << text;
    EXPECT_EQ(url->fragment, fragment) << text;
    EXPECT_EQ(url->text(), normal) << text;
  }
}

// Every text that parses is written out in a form that reads back as the same URL, and writing
// that out again changes nothing.
TEST(ParseUrl, WrittenFormReadsBackAsTheSameUrl) {
  std::vector<std::string> texts = {
      "a:/..//b/../..//c", "a:x/../..//y", "A:B", "a://@h", "a://:@h", "a://u:@h", "a://:p@h", "a://h:",
      "a://h:0/", "HTTP://H:80/%2e%2E//x", "https://h/.//x", "https://h?", "https://h#", "a://[::1]",
      "a://[V1.X]/", "a:%41", "a://%4A/", "mailto:someone@example.com", "ferrowind-mount:open?s=1#x",
  };
  // Short tails of the characters that shape a URL, after a scheme alone, a host and an empty host.
  const std::string shaping = "/.?#@:%2e[";
  std::vector<std::string> tails = {""};
  for (std::size_t length = 1, from = 0; length <= 4; ++length) {
    const std::size_t to = tails.size();
    for (std::size_t index = from; index < to; ++index) {
      for (const char next : shaping) tails.push_back(tails[index] + next);
    }
    from = to;
  }
  for (const char* prefix : {"a:", "https://h", "a://"}) {
    for (const std::string& tail : tails) texts.push_back(prefix + tail);
  }

  for (const std::string& text : texts) {
    const auto url = parse_url(text);
    if (!url) continue;
    const std::string written = url->text();
    const auto again = parse_url(written);
    ASSERT_TRUE(again) << text << " written as " << written;
    EXPECT_EQ(*again, *url) << text << " written as " << written;
    EXPECT_EQ(again->text(), written) << text;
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
                           "https:p", "http://h/a b", "http://h/\xC3\xA9", "a:[", "a: ", "a:\x80", "https:?"}) {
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

namespace velmora::http {
namespace {

struct FilePathCase {
  std::string url;
  std::optional<std::string> path;
};

class WindowsFilePath : public ::testing::TestWithParam<FilePathCase> {};

TEST_P(WindowsFilePath, follows_the_windows_rules) {
  const auto url = parse_url(GetParam().url);
  ASSERT_TRUE(url) << GetParam().url;
  EXPECT_EQ(windows_file_path(*url), GetParam().path) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsFilePath,
    ::testing::Values(FilePathCase{"file:///C:/Users/me/cache", R"(C:\Users\me\cache)"},
                      FilePathCase{"file://localhost/d:/a%20b/", R"(d:\a b\)"},
                      FilePathCase{"file:///C:", R"(C:\)"},
                      FilePathCase{"file:///C:/%C3%A9t%C3%A9", "C:\\\xC3\xA9t\xC3\xA9"},
                      FilePathCase{"file://server/share/cache", R"(\\server\share\cache)"},
                      FilePathCase{"file:///home/me", std::nullopt},
                      FilePathCase{"file:///C:/a%5Cb", std::nullopt},
                      FilePathCase{"file:///C:/a%2Fb", std::nullopt},
                      FilePathCase{"file:///C:/a%00b", std::nullopt},
                      FilePathCase{"file:///C:/%FF", std::nullopt},
                      FilePathCase{"file://me@server/share", std::nullopt},
                      FilePathCase{"sftp://server/share", std::nullopt},
                      FilePathCase{"https://example.com/C:/x", std::nullopt}));

}  // namespace
}  // namespace velmora::http
