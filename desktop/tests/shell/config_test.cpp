#include "velmora/desktop/shell/config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "velmora/desktop/shell/assets.hpp"
#include "velmora/desktop/shell/commands.hpp"
#include "velmora/webview/asset_protocol.hpp"

namespace velmora::desktop {
namespace {

constexpr std::string_view expected_policy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' asset:; "
    "font-src 'self' data:; connect-src ipc: http://ipc.localhost; object-src 'none'; "
    "frame-src 'none'; base-uri 'none'; form-action 'none'";

const std::vector<std::string> ui_paths = {
    "/index.html", "/app.js", "/presentation.js", "/types.js", "/theme/panel.css", "/app.css",
    "/fonts.css", "/oauth-callback.html", "/assets/ferrowind.svg", "/assets/logo.svg",
    "/images/pixelbg.png", "/assets/Inter.woff2", "/assets/PlusJakartaSans.ttf",
    "/assets/Inter-LICENSE.txt", "/assets/PlusJakartaSans-LICENSE.txt"};

std::string file_text(const webview::AssetTable& table, std::string_view path) {
  const auto* asset = table.find(path);
  if (asset == nullptr) return {};
  return webview::decompress_asset(*asset).value_or("");
}

// The sources of one directive of a policy header.
std::vector<std::string> directive(std::string_view header, std::string_view name) {
  std::vector<std::string> sources;
  const auto start = header.find(std::string(name) + " ");
  if (start == std::string_view::npos) return sources;
  auto rest = header.substr(start + name.size() + 1);
  rest = rest.substr(0, rest.find(';'));
  for (std::size_t at = 0; at < rest.size();) {
    const auto end = std::min(rest.find(' ', at), rest.size());
    sources.emplace_back(rest.substr(at, end - at));
    at = end + 1;
  }
  return sources;
}

TEST(AppConfig, policy_is_one_line_of_ten_directives) {
  const auto line = webview::render_policy(content_security_policy());
  EXPECT_EQ(line, expected_policy);
  EXPECT_EQ(line.size(), 214U);
}

TEST(AppConfig, one_hidden_window_with_its_sizes_and_the_identity) {
  const auto context = build_app_context({});
  ASSERT_EQ(context.config.windows.size(), 1U);
  const auto& window = context.config.windows.front();
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.url, "index.html");
  EXPECT_EQ(window.title, "Ferrowind Mount");
  EXPECT_EQ(window.size.width, 880);
  EXPECT_EQ(window.size.height, 740);
  ASSERT_TRUE(window.min_size);
  EXPECT_EQ(window.min_size->width, 720);
  EXPECT_EQ(window.min_size->height, 620);
  EXPECT_FALSE(window.visible);
  EXPECT_EQ(context.config.identifier, "com.quillmarsh.velmora-mount");
  EXPECT_TRUE(context.config.global_bridge);
  EXPECT_EQ(context.package.name, "Ferrowind Mount");
  EXPECT_EQ(context.package.version, "0.3.4");
  EXPECT_EQ(context.package.package_name, "velmora-desktop");
}

TEST(AppConfig, capability_main_admits_listen_unlisten_and_the_twenty_commands) {
  const auto permissions = build_app_context({}).permissions;
  ASSERT_EQ(permissions.capabilities.size(), 1U);
  const auto& capability = permissions.capabilities.front();
  EXPECT_EQ(capability.identifier, "main");
  EXPECT_EQ(capability.windows, std::vector<std::string>{"main"});
  EXPECT_EQ(capability.permissions,
            (std::vector<std::string>{"core:event:allow-listen", "core:event:allow-unlisten"}));
  ASSERT_EQ(permissions.application_commands.size(), 20U);
  for (const auto& command : permissions.application_commands) {
    EXPECT_NE(find_command(command), nullptr) << command;
  }
}

TEST(DefaultWindowIcon, is_sixteen_pixels_square_in_rgba_and_not_empty) {
  const auto icon = default_window_icon();
  EXPECT_EQ(icon.width, 16);
  EXPECT_EQ(icon.height, 16);
  ASSERT_EQ(icon.rgba.size(), 1024U);
  std::size_t opaque = 0;
  for (std::size_t alpha = 3; alpha < icon.rgba.size(); alpha += 4) opaque += icon.rgba[alpha] == 255;
  EXPECT_GT(opaque, 128U);
  EXPECT_EQ(build_app_context({}).default_window_icon->rgba, icon.rgba);
}

class EmbeddedAssets : public ::testing::Test {
 protected:
  const webview::AssetTable table = embedded_asset_table();
};

TEST_F(EmbeddedAssets, hold_the_fifteen_front_end_files_each_decompressing) {
  std::vector<std::string> paths;
  for (const auto& entry : table.entries) {
    paths.push_back(entry.path);
    EXPECT_TRUE(webview::decompress_asset(entry)) << entry.path;
  }
  EXPECT_EQ(paths, ui_paths);
  EXPECT_TRUE(file_text(table, "/types.js").starts_with("export {};"));
}

TEST_F(EmbeddedAssets, hash_lists_follow_the_embedded_scripts) {
  std::vector<std::string> expected;
  for (const auto path : {"/app.js", "/presentation.js", "/types.js"}) {
    expected.push_back(webview::script_hash_source(file_text(table, path)));
  }
  EXPECT_EQ(table.global_script_hashes, expected);
  for (const auto& hash : expected) EXPECT_EQ(hash.size(), 53U);

  // A script that differs by one byte no longer matches its hash.
  auto changed = file_text(table, "/app.js");
  changed.back() = changed.back() == ' ' ? '\t' : ' ';
  EXPECT_NE(webview::script_hash_source(changed), expected.front());

  ASSERT_TRUE(table.page_script_hashes.contains("/index.html"));
  EXPECT_TRUE(table.page_script_hashes.at("/index.html").empty());
  const auto callback = file_text(table, "/oauth-callback.html");
  const auto script_start = callback.find("<script>") + std::string_view("<script>").size();
  const auto script = callback.substr(script_start, callback.find("</script>") - script_start);
  EXPECT_EQ(table.page_script_hashes.at("/oauth-callback.html"),
            std::vector<std::string>{webview::script_hash_source(script)});
}

TEST_F(EmbeddedAssets, index_page_runs_only_its_own_module_files) {
  const auto response =
      webview::serve_asset(table, content_security_policy(), "app://localhost/index.html");
  ASSERT_EQ(response.status, 200);
  ASSERT_TRUE(response.content_security_policy);
  const auto& header = *response.content_security_policy;
  auto script_sources = std::vector<std::string>{"'self'"};
  script_sources.insert(script_sources.end(), table.global_script_hashes.begin(),
                        table.global_script_hashes.end());
  EXPECT_EQ(directive(header, "script-src"), script_sources);
  EXPECT_EQ(directive(header, "style-src"), std::vector<std::string>{"'self'"});
  EXPECT_EQ(header.find("unsafe"), std::string::npos);

  const auto script =
      webview::serve_asset(table, content_security_policy(), "app://localhost/app.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_FALSE(script.content_security_policy);
}

TEST_F(EmbeddedAssets, every_response_gets_fresh_style_nonces) {
  std::set<std::string> nonces;
  for (int request = 0; request < 3; ++request) {
    const auto response =
        webview::serve_asset(table, content_security_policy(), "app://localhost/oauth-callback.html");
    ASSERT_TRUE(response.content_security_policy);
    const auto styles = directive(*response.content_security_policy, "style-src");
    ASSERT_EQ(styles.size(), 3U);  // 'self' and one nonce per style element
    EXPECT_EQ(styles[0], "'self'");
    nonces.insert(styles[1]);
    nonces.insert(styles[2]);
    EXPECT_EQ(response.body.find(webview::style_nonce_placeholder), std::string::npos);
  }
  EXPECT_EQ(nonces.size(), 6U);
}

}  // namespace
}  // namespace velmora::desktop
