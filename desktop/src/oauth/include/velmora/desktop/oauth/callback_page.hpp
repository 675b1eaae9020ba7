// The page the browser shows after the sign-in's redirect, and the policy it is served with. The
// page needs nothing from the network: the front-end's own stylesheets, fonts and logo, taken
// from the embedded asset table, are inlined into the built-in template.
#pragma once

#include <string>
#include <string_view>

namespace velmora::desktop {

// The page's one inline script: it drops the query (code and state) from the address bar. The
// policy allows exactly this text by its hash.
inline constexpr std::string_view callback_script = "history.replaceState(null, '', '/callback');";

// The built-in template with its placeholders "{{styles}}", "{{logo}}", "{{title}}" and
// "{{message}}".
std::string_view callback_page_template();

// The filled-in page: "Back to your files." for a code, "Sign-in cancelled." for a refusal.
std::string render_callback_page(bool success);

// The Content-Security-Policy of every answer of the callback server.
std::string callback_csp();

}  // namespace velmora::desktop
