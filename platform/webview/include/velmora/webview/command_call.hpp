// One call of the page's window.desktopBridge.invoke(command, args), handed to the application's
// command handler on the main thread. The handler answers it at once or moves (a copy of) it into a
// task that answers later from any thread; the first answer settles the page's promise, later ones
// are ignored, and a call dropped unanswered is rejected by the framework.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <expected>
#include <nlohmann/json.hpp>

namespace velmora::webview {

namespace detail {
class ReplyChannel;
}

class CommandCall {
 public:
  CommandCall(std::string command, std::string window_label, nlohmann::json arguments,
              bool bytes_payload, std::shared_ptr<detail::ReplyChannel> reply);

  const std::string& command() const { return *command_; }
  const std::string& window_label() const { return *window_label_; }
  // The JSON object of named arguments (an empty object when the page passed none).
  const nlohmann::json& arguments() const { return *arguments_; }

  // Argument decoding with the framework's texts, e.g.
  //   "invalid args `retry` for command `initialize`: command initialize missing required key retry"
  //   "invalid args `retry` for command `initialize`: invalid type: string \"yes\", expected a boolean"
  std::expected<std::string, std::string> text_argument(std::string_view key) const;
  std::expected<bool, std::string> bool_argument(std::string_view key) const;

  // Thread-safe; the reply is delivered on the main thread. `value` is the command's JSON answer
  // (null for none), its object keys written in the order they were inserted; `text` rejects the
  // page's promise with exactly that string.
  void resolve(nlohmann::ordered_json value = nullptr) const;
  void reject(std::string text) const;

 private:
  std::shared_ptr<const std::string> command_;
  std::shared_ptr<const std::string> window_label_;
  std::shared_ptr<const nlohmann::json> arguments_;
  bool bytes_payload_ = false;
  std::shared_ptr<detail::ReplyChannel> reply_;
};

enum class CommandDispatch {
  handled,    // the handler answered or will answer
  not_found,  // the framework rejects with "Command {name} not found"
};

// "state not managed for field `{field}` on command `{command}`. You must call `.manage()` before
// using this command"
std::string state_not_managed_text(std::string_view field, std::string_view command);

}  // namespace velmora::webview
