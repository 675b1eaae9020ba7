// A message of the page's bridge script as any frame of the web view can post it, decoded,
// admitted against the application's own permission set and, when it reaches the command handler,
// read argument by argument and as its command declares them. A decoded message writes out and
// decodes again as it was; a text or boolean argument decodes to the value sent and nothing else;
// a command's decoded arguments hold every one it declares, of its kind; a call gets exactly one
// answer.
#include <atomic>
#include <memory>
#include <string>

#include "bridge_message.hpp"
#include "velmora/desktop/shell/commands.hpp"
#include "velmora/desktop/shell/config.hpp"
#include "fuzz_check.hpp"
#include "permission_check.hpp"
#include "reply_channel.hpp"
#include "velmora/webview/command_call.hpp"

using velmora::fuzz::expect;
namespace webview = velmora::webview;
namespace detail = velmora::webview::detail;

namespace {

constexpr std::string_view page_key = "the-page-key";
constexpr std::string_view window_label = "main";

class CountingChannel final : public detail::ReplyChannel {
 public:
  int answers = 0;

 private:
  void send_value(std::string) override { ++answers; }
  void send_error(std::string) override { ++answers; }
};

void check_round_trip(const detail::BridgeMessage& message) {
  nlohmann::json written = {
      {"command", message.command}, {"args", message.arguments}, {"bytes", message.bytes_payload}};
  if (message.page_key) written["key"] = *message.page_key;
  const auto again = detail::decode_bridge_message(written.dump());
  expect(again.has_value(), "a decoded message decodes again once written");
  expect(again->command == message.command && again->arguments == message.arguments &&
             again->bytes_payload == message.bytes_payload && again->page_key == message.page_key,
         "a decoded message reads back as it was");
}

void check_arguments(const webview::CommandCall& call, bool bytes_payload) {
  const auto& arguments = call.arguments();
  (void)call.text_argument("missing");
  (void)call.bool_argument("missing");
  if (!arguments.is_object()) return;
  for (const auto& [key, value] : arguments.items()) {
    const auto text = call.text_argument(key);
    const auto flag = call.bool_argument(key);
    if (bytes_payload) {
      expect(!text && !flag, "a call with a bytes payload has no named arguments");
      continue;
    }
    expect(text.has_value() == value.is_string(), "only a JSON string is a text argument");
    if (text) expect(*text == value.get<std::string>(), "a text argument is the text sent");
    expect(flag.has_value() == value.is_boolean(), "only a JSON boolean is a boolean argument");
    if (flag) expect(*flag == value.get<bool>(), "a boolean argument is the value sent");
  }
}

void check_command_arguments(const webview::CommandCall& call) {
  const auto* spec = velmora::desktop::find_command(call.command());
  if (spec == nullptr) return;
  const auto decoded = velmora::desktop::decode_arguments(*spec, call);
  if (!decoded) return;
  for (const auto& argument : spec->arguments) {
    const auto& sent = call.arguments().at(std::string(argument.key));
    if (argument.kind == velmora::desktop::ArgumentKind::text) {
      expect(decoded->text(argument.key) == sent.get<std::string>(), "a command's text argument is the text sent");
    } else {
      expect(decoded->flag(argument.key) == sent.get<bool>(), "a command's boolean argument is the value sent");
    }
  }
}

void check_call(detail::BridgeMessage message) {
  static const webview::PermissionSet permissions = velmora::desktop::app_context().permissions;
  const bool own_page = message.page_key == page_key;
  const auto route = detail::admit_call(permissions, window_label, own_page, message.command);
  if (!own_page) expect(!route.has_value(), "a page without the key reaches nothing");
  if (!route || *route != detail::CallRoute::application) return;

  auto channel = std::make_shared<CountingChannel>();
  const webview::CommandCall call(message.command, std::string(window_label), std::move(message.arguments),
                                  message.bytes_payload, channel);
  check_arguments(call, message.bytes_payload);
  check_command_arguments(call);
  call.resolve(nlohmann::ordered_json(call.arguments()));
  call.reject("late");
  expect(channel->answers == 1, "a call is answered once");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = detail::decode_bridge_message(velmora::fuzz::input_text(data, size));
  if (!message) {
    expect(message.error() == detail::malformed_message_text, "a malformed message gets the one sentence");
    return 0;
  }
  check_round_trip(*message);
  check_call(std::move(*message));
  return 0;
}
