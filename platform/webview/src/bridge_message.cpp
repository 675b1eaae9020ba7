/*
 * Turns the bridge script's text into a BridgeMessage, checking the document as a whole first and
 * then the type of each known member. Every refusal gives the same sentence, so the sender cannot
 * tell which rule was broken.
 */
#include "bridge_message.hpp"

#include "velmora/json/record_reader.hpp"

namespace velmora::webview::detail {

namespace {

std::unexpected<std::string> malformed() { return std::unexpected(std::string(malformed_message_text)); }

}  // namespace

std::expected<BridgeMessage, std::string> decode_bridge_message(std::string_view text) {
  auto document = json::parse_document(text);
  // Refusing repeated members means a command or key cannot have two readings.
  if (!document || !document->is_object() || json::holds_repeated_member(*document)) return malformed();
  auto& members = *document;

  const auto command = members.find("command");
  if (command == members.end() || !command->is_string()) return malformed();
  BridgeMessage message;
  message.command = command->get<std::string>();

  if (const auto bytes = members.find("bytes"); bytes != members.end()) {
    if (!bytes->is_boolean()) return malformed();
    message.bytes_payload = bytes->get<bool>();
  }
  if (const auto key = members.find("key"); key != members.end()) {
    if (!key->is_string()) return malformed();
    message.page_key = key->get<std::string>();
  }
  // Moved, not copied: copying walks the value recursively.
  if (const auto arguments = members.find("args"); arguments != members.end()) {
    // Any JSON type passes, even an array or a number; a getter that needs an object checks for it
    // later.
    message.arguments = std::move(*arguments);
  }
  return message;
}

}  // namespace velmora::webview::detail
