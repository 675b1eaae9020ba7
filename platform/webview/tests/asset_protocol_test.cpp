#include "velmora/webview/asset_protocol.hpp"

#include <brotli/encode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "webview_fixture_assets.hpp"

namespace velmora::webview {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const ContentSecurityPolicy policy = {{"default-src", {"'self'"}},
                                      {"script-src", {"'self'"}},
                                      {"style-src", {"'self'"}},
                                      {"connect-src", {std::string(bridge_connect_sources)}},
                                      {"object-src", {"'none'"}}};

std::string read_text(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string compress(std::string_view text) {
  std::string output(BrotliEncoderMaxCompressedSize(text.size()) + 64, '\0');
  std::size_t size = output.size();
  BrotliEncoderCompress(5, 22, BROTLI_MODE_TEXT, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                        reinterpret_cast<std::uint8_t*>(output.data()));
  output.resize(size);
  return output;
}

// A table holding one entry whose compressed bytes are given.
struct OneEntryTable {
  std::string bytes;
  AssetTable table;
  explicit OneEntryTable(std::string compressed, std::string path = "/page.html",
                         AssetKind kind = AssetKind::page)
      : bytes(std::move(compressed)) {
    table.entries.push_back(
        {std::move(path),
         {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
         kind});
  }
};

TEST(AssetProtocol, answers_each_kind_with_its_content_type_and_only_pages_with_a_policy) {
  const auto table = webview_fixture::fixture_assets();
  struct Case {
    std::string path;
    std::string content_type;
    bool page;
  };
  for (const auto& [path, content_type, page] : std::vector<Case>{
           {"/index.html", "text/html; charset=utf-8", true},
           {"/app.js", "text/javascript; charset=utf-8", false},
           {"/style.css", "text/css; charset=utf-8", false},
           {"/notes.txt", "text/plain; charset=utf-8", false}}) {
    const auto response = serve_asset(table, policy, "app://localhost" + path);
    EXPECT_EQ(response.status, 200) << path;
    EXPECT_EQ(response.content_type, content_type) << path;
    EXPECT_EQ(response.content_security_policy.has_value(), page) << path;
  }
  EXPECT_EQ(serve_asset(table, policy, "app://localhost/notes.txt").body, "plain text asset\n");
}

TEST(AssetProtocol, index_page_gets_the_global_script_hashes_and_no_nonces) {
  const auto table = webview_fixture::fixture_assets();
  const auto response = serve_asset(table, policy, "app://localhost/index.html?x=1#top");
  ASSERT_EQ(response.status, 200);
  const auto app_hash = script_hash_source(
      *decompress_asset(*table.find("/app.js")));
  EXPECT_EQ(*response.content_security_policy,
            "default-src 'self'; script-src 'self' " + app_hash +
                "; style-src 'self'; connect-src ipc: http://ipc.localhost; object-src 'none'");
}

TEST(AssetProtocol, page_styles_get_fresh_nonces_and_inline_script_hashes_come_after) {
  const auto table = webview_fixture::fixture_assets();
  const auto first = serve_asset(table, policy, "app://localhost/hashed.html");
  const auto second = serve_asset(table, policy, "app://localhost/hashed.html");

  const std::regex nonce_attribute(R"re(<style nonce="([^"]+)">)re");
  std::smatch first_nonce, second_nonce;
  ASSERT_TRUE(std::regex_search(first.body, first_nonce, nonce_attribute)) << first.body;
  ASSERT_TRUE(std::regex_search(second.body, second_nonce, nonce_attribute));
  EXPECT_NE(first_nonce[1], second_nonce[1]);
  EXPECT_THAT(first.body, Not(HasSubstr(std::string(style_nonce_placeholder))));

  const auto app_hash = script_hash_source(*decompress_asset(*table.find("/app.js")));
  const auto inline_hash = script_hash_source("window.hashedRan = true;");
  EXPECT_THAT(*first.content_security_policy,
              HasSubstr("script-src 'self' " + app_hash + " " + inline_hash + ";"));
  EXPECT_THAT(*first.content_security_policy,
              HasSubstr("style-src 'self' 'nonce-" + first_nonce[1].str() + "';"));
}

// GCC 12 warns falsely on a string literal joined to a std::string temporary (GCC bug 105651).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
TEST(AssetProtocol, every_placeholder_gets_its_own_nonce_scripts_before_hashes) {
  OneEntryTable fixture(compress(std::string("<script nonce=\"") +
                                 std::string(script_nonce_placeholder) + "\"></script><script nonce=\"" +
                                 std::string(script_nonce_placeholder) + "\"></script>"));
  fixture.table.page_script_hashes["/page.html"] = {"'sha256-x'"};
  int counter = 0;
  const auto response = serve_asset(fixture.table, policy, "app://localhost/page.html",
                                    [&] { return "n" + std::to_string(++counter); });
  EXPECT_EQ(response.body, "<script nonce=\"n1\"></script><script nonce=\"n2\"></script>");
  EXPECT_THAT(*response.content_security_policy,
              HasSubstr("script-src 'self' 'nonce-n1' 'nonce-n2' 'sha256-x';"));
}
#pragma GCC diagnostic pop

TEST(AssetProtocol, random_nonces_differ) { EXPECT_NE(random_nonce(), random_nonce()); }

TEST(AssetProtocol, unknown_addresses_are_missing) {
  const auto table = webview_fixture::fixture_assets();
  for (const auto* uri : {"app://localhost/absent.html", "app://localhost/", "app://other/index.html",
                          "http://localhost/index.html", "app://localhost", "app://localhost/INDEX.html"}) {
    EXPECT_EQ(serve_asset(table, policy, uri).status, 404) << uri;
  }
  EXPECT_EQ(serve_asset(table, policy, "app://localhost/%69ndex.html").status, 200);
}

TEST(AssetProtocol, only_addresses_on_the_application_origin_are_its_own) {
  for (const auto* uri : {"app://localhost/", "app://localhost/index.html?x#y", "APP://LocalHost/notes.txt"}) {
    EXPECT_TRUE(is_app_address(uri)) << uri;
  }
  for (const auto* uri : {"app://localhost", "app://localhost:80/", "app://localhost.evil.example/",
                          "app://user@localhost/", "app://other/index.html", "app:/localhost/",
                          "http://localhost/", "data:text/html,app://localhost/", "about:blank", ""}) {
    EXPECT_FALSE(is_app_address(uri)) << uri;
  }
}

TEST(AssetProtocol, an_entry_that_fails_to_decompress_is_missing) {
  const auto good = compress("<p>whole page</p>");
  ASSERT_EQ(serve_asset(OneEntryTable(good).table, policy, "app://localhost/page.html").status, 200);

  for (const auto& damaged :
       {good.substr(0, good.size() - 2), good + "trailing", std::string("not brotli")}) {
    const OneEntryTable fixture(damaged);
    const auto response = serve_asset(fixture.table, policy, "app://localhost/page.html");
    EXPECT_EQ(response.status, 404);
    EXPECT_FALSE(response.content_security_policy.has_value());
  }
}

TEST(AssetProtocol, script_hash_is_the_base64_sha256_source) {
  EXPECT_EQ(script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(script_hash_source("export {};").size(), 53u);
}

// Runs the generator on `files` (name, content) and returns the generated source text.
std::string generate(const std::filesystem::path& folder,
                     const std::vector<std::pair<std::string, std::string>>& files) {
  std::filesystem::create_directories(folder);
  std::string command = std::string(EMBED_ASSETS_TOOL) + " " + (folder / "out.cpp").string() + " " +
                        (folder / "out.hpp").string() + " demo::assets " + folder.string();
  for (const auto& [name, content] : files) {
    std::ofstream(folder / name, std::ios::binary) << content;
    command += " " + name;
  }
  EXPECT_EQ(std::system(command.c_str()), 0);
  return read_text(folder / "out.cpp");
}

TEST(AssetGenerator, hashes_follow_the_script_bytes_and_inline_scripts_of_pages) {
  const auto folder = std::filesystem::temp_directory_path() /
                      ("webview-generator-" + std::to_string(::getpid()));
  const std::string page = "<html><style>p{}</style><script src=\"a.js\"></script>"
                           "<SCRIPT>inline()</SCRIPT></html>";
  const auto first = generate(folder / "one", {{"a.js", "run(1);"}, {"b.js", "b();"}, {"p.html", page}});
  const auto second = generate(folder / "two", {{"a.js", "run(2);"}, {"b.js", "b();"}, {"p.html", page}});
  std::filesystem::remove_all(folder);

  const auto hash_line = [](const std::string& hash) {
    return "table.global_script_hashes.push_back(\"" + hash + "\");";
  };
  EXPECT_THAT(first, HasSubstr(hash_line(script_hash_source("run(1);"))));
  EXPECT_THAT(second, HasSubstr(hash_line(script_hash_source("run(2);"))));
  EXPECT_THAT(second, Not(HasSubstr(script_hash_source("run(1);"))));
  EXPECT_LT(first.find(script_hash_source("run(1);")), first.find(script_hash_source("b();")));
  EXPECT_THAT(first, HasSubstr("table.page_script_hashes[\"/p.html\"] = {\"" +
                               script_hash_source("inline()") + "\", };"));
}

}  // namespace
}  // namespace velmora::webview
