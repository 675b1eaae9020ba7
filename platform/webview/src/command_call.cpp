/*
 * Gives a command handler its arguments and a way to answer. Both getters go through
 * decode_argument, which reports a bytes payload, a missing key or a wrong type as text. resolve
 * and reject lead to the shared ReplyChannel, which sends an answer only after a successful
 * claim().
 */
#include "velmora/webview/command_call.hpp"

#include "reply_channel.hpp"
#include "velmora/json/record_reader.hpp"

namespace velmora::webview {

namespace detail {

// Serialises before claiming, so that a failing dump() leaves the claim free for the error answer.
// Claiming first would use it up with nothing sent.
void ReplyChannel::resolve(const nlohmann::ordered_json& value) {
  std::string json;
  try {
    json = value.dump();
  } catch (const nlohmann::json::exception&) {
    // Only text that is not UTF-8 fails to serialise; the page still gets its one answer.
    if (claim()) send_error("the command's answer could not be encoded as JSON");
    return;
  }
  if (claim()) send_value(std::move(json));
}

void ReplyChannel::reject(std::string text) {
  if (claim()) send_error(std::move(text));
}

}  // namespace detail

namespace {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view text) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(text);
}

// A missing key `path` on command `open` gives: invalid args `path` for command `open`: command
// open missing required key path.
template <class T>
std::expected<T, std::string> decode_argument(const CommandCall& call, bool bytes_payload,
                                              std::string_view key) {
  const auto& command = call.command();
  // Tested first, because the script sends empty arguments with a bytes payload and the caller
  // would otherwise be told that the key is missing.
  if (bytes_payload) {
    return std::unexpected(invalid_args(
        key, command,
        "command " + command + " expected a value for key " + std::string(key) +
            " but the IPC call used a bytes payload"));
  }
  const auto& arguments = call.arguments();
  // The arguments may be any JSON value; one that is not an object counts as a missing key.
  const auto found = arguments.is_object() ? arguments.find(key) : arguments.end();
  if (!arguments.is_object() || found == arguments.end()) {
    return std::unexpected(invalid_args(
        key, command, "command " + command + " missing required key " + std::string(key)));
  }
  // The reader is chosen at compile time, and every type other than std::string takes the bool
  // branch, so a further type needs a branch of its own.
  auto value = [&] {
    if constexpr (std::is_same_v<T, std::string>) {
      return json::read_text(*found);
    } else {
      return json::read_bool(*found);
    }
  }();
  if (!value) return std::unexpected(invalid_args(key, command, value.error()));
  return *value;
}

}  // namespace

// Texts and arguments sit behind shared pointers to const, so they can be shared without copying
// the JSON. Holding the reply channel keeps the page's promise open until an answer is sent or the
// last holder goes.
CommandCall::CommandCall(std::string command, std::string window_label, nlohmann::json arguments,
                         bool bytes_payload, std::shared_ptr<detail::ReplyChannel> reply)
    : command_(std::make_shared<const std::string>(std::move(command))),
      window_label_(std::make_shared<const std::string>(std::move(window_label))),
      arguments_(std::make_shared<const nlohmann::json>(std::move(arguments))),
      bytes_payload_(bytes_payload),
      reply_(std::move(reply)) {}

std::expected<std::string, std::string> CommandCall::text_argument(std::string_view key) const {
  return decode_argument<std::string>(*this, bytes_payload_, key);
}

std::expected<bool, std::string> CommandCall::bool_argument(std::string_view key) const {
  return decode_argument<bool>(*this, bytes_payload_, key);
}

void CommandCall::resolve(nlohmann::ordered_json value) const { reply_->resolve(value); }

void CommandCall::reject(std::string text) const { reply_->reject(std::move(text)); }

std::string state_not_managed_text(std::string_view field, std::string_view command) {
  return "state not managed for field `" + std::string(field) + "` on command `" +
         std::string(command) + "`. You must call `.manage()` before using this command";
}

}  // namespace velmora::webview
