// The built-in application configuration: identity, window `main`, the content security policy,
// the capability that admits the page's calls, the package information and the default window
// icon, assembled with the embedded asset table into the context the web-view framework starts
// with. Called once by `app_main`, on a thread with an 8 MiB stack.
#pragma once

#include <cstddef>
#include <string_view>

#include "velmora/webview/app_context.hpp"
#include "velmora/webview/asset_table.hpp"
#include "velmora/webview/content_security_policy.hpp"

namespace velmora::desktop {

inline constexpr std::string_view package_name = "velmora-desktop";
// Stack of the thread that builds the context.
inline constexpr std::size_t app_context_stack_bytes = 8 * 1024 * 1024;

// Ten directives, each source list starting with 'self' or 'none'; the framework extends
// script-src and style-src per page with its nonces and hashes.
webview::ContentSecurityPolicy content_security_policy();

// The context for the given asset table; every other part is a constant of the executable.
webview::AppContext build_app_context(webview::AssetTable assets);

// The entry start-up calls: the context with the embedded asset table.
webview::AppContext app_context();

}  // namespace velmora::desktop
