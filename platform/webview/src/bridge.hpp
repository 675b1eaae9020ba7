// The page's side of the bridge (the user script that defines window.desktopBridge) and the native
// side: each message of the script message handler is decoded, admitted by the permission set and
// routed to the event facility or the application's command handler; the answer goes back as the
// reply. The handler is reachable from every frame of a view, so a call counts as coming from the
// application's own page only when it carries the page key: a random value made once per run that
// only the user script holds, and the user script goes only into top frames on app://localhost/.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

namespace velmora::webview::detail {

class AppCore;
class WebWindow;

inline constexpr const char* bridge_handler_name = "velmora";

// The user script, holding `page_key`.
std::string bridge_user_script(std::string_view page_key);

void handle_bridge_message(AppCore& core, WebWindow& window, JSCValue* message,
                           WebKitScriptMessageReply* reply);

// The script evaluated in every web view to deliver an event; fails on text that is not UTF-8.
std::expected<std::string, std::string> event_dispatch_script(std::string_view event,
                                                              const nlohmann::ordered_json& payload);

}  // namespace velmora::webview::detail
