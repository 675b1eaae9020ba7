// One message of the page's bridge script, decoded before anything else looks at it. Any bytes
// may arrive here from any frame of a web view, so decoding is strict and never throws: a message
// that breaks a rule is refused as a whole with one sentence. Used by the bridge; pure.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::webview::detail {

inline constexpr std::string_view malformed_message_text = "The bridge message is not understood.";

// The JSON object the bridge script sends: {"command": text, "args": any value, "bytes": bool,
// "key": text}; only "command" is required, unknown members are skipped.
struct BridgeMessage {
  std::string command;
  nlohmann::json arguments = nlohmann::json::object();  // "args" as sent; {} when absent
  bool bytes_payload = false;                           // "bytes"
  std::optional<std::string> page_key;                  // "key": the sender's page key, if any
};

// Refuses with malformed_message_text: text that is not exactly one JSON document, nesting
// deeper than the record reader allows, anything but an object, a member name given twice
// anywhere, a missing or non-text command, a non-boolean "bytes" and a non-text "key".
std::expected<BridgeMessage, std::string> decode_bridge_message(std::string_view text);

}  // namespace velmora::webview::detail
