// Admission of one page call against the permission set: which route it takes, or the refusal
// text. Used by the bridge for every call; pure.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "velmora/webview/app_context.hpp"

namespace velmora::webview::detail {

enum class CallRoute { application, event_listen, event_unlisten };

// `own_origin`: the calling page was served from app://localhost/.
std::expected<CallRoute, std::string> admit_call(const PermissionSet& permissions,
                                                 std::string_view window_label, bool own_origin,
                                                 std::string_view command);

// The texts the bridge answers with.
std::string command_not_found_text(std::string_view command);

// Event names: letters, digits, '-', '/', ':' and '_', at least one.
bool is_valid_event_name(std::string_view event);

}  // namespace velmora::webview::detail
