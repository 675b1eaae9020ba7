#include "velmora/desktop/oauth/callback_page.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace velmora::desktop {
namespace {

// GCC 12 warns falsely on moving a short std::string (GCC bug 109299).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
std::string front_end_file(const std::string& name) {
  std::ifstream file(std::string(VELMORA_UI_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(file) << name;
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}
#pragma GCC diagnostic pop

std::string base64(std::string_view bytes) {
  std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();
  return text;
}

std::string sha256_base64(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return base64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The contents of every <script> element of the page.
std::vector<std::string> scripts_of(const std::string& page) {
  std::vector<std::string> scripts;
  constexpr std::string_view open = "<script>";
  for (auto start = page.find(open); start != std::string::npos; start = page.find(open, start)) {
    start += open.size();
    scripts.push_back(page.substr(start, page.find("</script>", start) - start));
  }
  return scripts;
}

TEST(CallbackPage, the_policy_allows_exactly_the_pages_one_script_by_its_digest) {
  const auto page = render_callback_page(true);
  const auto scripts = scripts_of(page);
  ASSERT_EQ(scripts.size(), 1U);
  EXPECT_EQ(scripts[0], callback_script);
  EXPECT_EQ(scripts[0].size(), 44U);
  EXPECT_EQ(callback_csp(),
            "default-src 'none'; img-src data:; font-src data:; style-src 'unsafe-inline'; script-src 'sha256-" +
                sha256_base64(scripts[0]) + "'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'");
}

TEST(CallbackPage, the_template_is_the_front_ends_own_callback_page) {
  EXPECT_EQ(callback_page_template(), front_end_file("oauth-callback.html"));
}

// The page needs nothing from the network: the front-end's stylesheets, fonts and logo are in it.
TEST(CallbackPage, styles_fonts_and_logo_are_the_front_ends_own_files_inlined) {
  const auto page = render_callback_page(true);
  EXPECT_NE(page.find("data:font/woff2;base64," + base64(front_end_file("assets/Inter.woff2"))), std::string::npos);
  EXPECT_NE(page.find("data:font/ttf;base64," + base64(front_end_file("assets/PlusJakartaSans.ttf"))),
            std::string::npos);
  EXPECT_NE(page.find("<img src=\"data:image/svg+xml;base64," + base64(front_end_file("assets/ferrowind.svg")) + "\""),
            std::string::npos);
  EXPECT_EQ(page.find("assets/Inter.woff2"), std::string::npos);
  EXPECT_EQ(page.find("assets/PlusJakartaSans.ttf"), std::string::npos);
  EXPECT_EQ(page.find("{{"), std::string::npos);

  // The three stylesheets, joined by line feeds, open the first style element (their font
  // addresses replaced).
  const std::string styles_start = "<style>" + front_end_file("theme/panel.css").substr(0, 200);
  EXPECT_NE(page.find(styles_start), std::string::npos);
  const auto app_css = front_end_file("app.css");
  const auto app_css_start = page.find(app_css.substr(0, 200));
  ASSERT_NE(app_css_start, std::string::npos);
  EXPECT_EQ(page[app_css_start - 1], '\n');
  EXPECT_GT(page.size(), 1'000'000U);
}

TEST(CallbackPage, success_and_failure_carry_their_title_and_message) {
  const auto success = render_callback_page(true);
  EXPECT_NE(success.find("<h2>Back to your files.</h2>"), std::string::npos);
  EXPECT_NE(success.find("<p>Return to Ferrowind Mount to finish connecting your server.</p>"), std::string::npos);

  const auto failure = render_callback_page(false);
  EXPECT_NE(failure.find("<h2>Sign-in cancelled.</h2>"), std::string::npos);
  EXPECT_NE(failure.find("<p>Access wasn\xe2\x80\x99t approved. Return to Ferrowind Mount whenever you\xe2\x80\x99re "
                         "ready to try again.</p>"),
            std::string::npos);
}

}  // namespace
}  // namespace velmora::desktop
