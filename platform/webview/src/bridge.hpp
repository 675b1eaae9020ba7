// The page's side of the bridge (the user script that defines window.desktopBridge) and the native
// side: each message of the script message handler is admitted by the permission set and routed
// to the event facility or the application's command handler; the answer goes back as the reply.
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

std::string_view bridge_user_script();

void handle_bridge_message(AppCore& core, WebWindow& window, JSCValue* message,
                           WebKitScriptMessageReply* reply);

// The script evaluated in every web view to deliver an event; fails on text that is not UTF-8.
std::expected<std::string, std::string> event_dispatch_script(std::string_view event,
                                                              const nlohmann::ordered_json& payload);

}  // namespace velmora::webview::detail
