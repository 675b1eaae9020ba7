/*
 * Connects a page's script with native commands and events. The user script sends each call as
 * JSON text with the page key; handle_bridge_message decodes it, gets a route from admit_call, and
 * either answers the event calls itself or passes a CommandCall to the application's handler. A
 * WebReplyChannel carries the answer back in an envelope, which the script turns into a resolved
 * or rejected promise. Events go the other way, through the script text that event_dispatch_script
 * builds for the page's listeners.
 */
#include "bridge.hpp"

#include "app_core.hpp"
#include "bridge_message.hpp"
#include "callback_guard.hpp"
#include "permission_check.hpp"
#include "reply_channel.hpp"
#include "web_window.hpp"

namespace velmora::webview::detail {

namespace {

constexpr std::string_view dropped_text = "The command ended without an answer.";

// Answers are sent as a JSON envelope in a string, so that the page receives the error text
// itself (not an Error object) and any JSON value unchanged.
std::string value_envelope(const std::string& json) { return "{\"ok\":true,\"value\":" + json + "}"; }
// The replace handler swaps invalid UTF-8 for replacement characters, so an error text with broken
// bytes still reaches the page instead of making dump() throw.
std::string error_envelope(const std::string& text) {
  return nlohmann::json{{"ok", false}, {"error", text}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Holds its own references to the reply and the script context, so a command may answer after the
// message handler has returned and from another thread. Each way into deliver() passes claim()
// first, the destructor's included.
class WebReplyChannel final : public ReplyChannel {
 public:
  WebReplyChannel(std::weak_ptr<AppCore> core, WebKitScriptMessageReply* reply, JSCContext* context)
      : core_(std::move(core)),
        reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}

  // Runs when the last holder lets go. A command that was dropped without an answer is rejected in
  // the page with dropped_text.
  ~WebReplyChannel() override {
    if (!claim()) return;
    // A destructor must not throw; without this answer the page's promise stays open.
    guarded("unanswered command", [this] { deliver(error_envelope(std::string(dropped_text))); });
  }

 private:
  void send_value(std::string json) override { deliver(value_envelope(json)); }
  void send_error(std::string text) override { deliver(error_envelope(text)); }

  // Called exactly once (after a successful claim); hands the reply and its references to the
  // main thread, where WebKit objects live.
  void deliver(std::string envelope) {
    // The job takes over both references and leaves the members null; it releases them after the
    // reply has been sent.
    auto work = [reply = std::exchange(reply_, nullptr), context = std::exchange(context_, nullptr),
                 envelope = std::move(envelope)] {
      JSCValue* value = jsc_value_new_string(context, envelope.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    const auto core = core_.lock();
    if (!core) return;  // the application is gone; so is the page
    if (core->on_main_thread()) {
      work();
    } else {
      core->queue().post(std::move(work));
    }
  }

  std::weak_ptr<AppCore> core_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

struct GBytesUnref {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};

// The message's whole text (a NUL inside it included), or nothing when it is not a string.
std::optional<std::string> message_text(JSCValue* message) {
  if (!jsc_value_is_string(message)) return std::nullopt;
  const std::unique_ptr<GBytes, GBytesUnref> bytes(jsc_value_to_string_as_bytes(message));
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  // The string copies the data before `bytes` releases it. GLib may give a null pointer for an
  // empty block, and std::string must not be built from null.
  return std::string(data != nullptr ? data : "", data != nullptr ? size : 0);
}

// Checks the event name and stores nothing: the script keeps the listener in its own map and adds
// it only after this answer arrives.
void answer_listen(const nlohmann::json& arguments, const std::shared_ptr<ReplyChannel>& channel) {
  const auto event = arguments.find("event");
  if (event == arguments.end() || !event->is_string() ||
      !is_valid_event_name(event->get_ref<const std::string&>())) {
    channel->reject("Event names may hold only letters, digits, '-', '/', ':' and '_'.");
    return;
  }
  channel->resolve(nullptr);
}

}  // namespace

// The key goes in through dump(), which makes it a quoted and escaped string literal. It lives in
// the function's closure and not on window, so other scripts in the page cannot read it from
// there.
std::string bridge_user_script(std::string_view page_key) {
  // A second run in the same page returns at once. For an ArrayBuffer or a view, invoke sends `{}`
  // with bytes set to true, not the content. listen picks its id before the native side replies,
  // and unlisten sends its message only the first time, when the map still holds the id. dispatch
  // walks a copy of the listeners, so a handler may add or remove some while it runs.
  return R"JS((function () {
  'use strict';
  if (window.desktopBridge !== undefined) return;
  const key = )JS" + nlohmann::json(page_key).dump() + R"JS(;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.velmora;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const listeners = new Map();
  let nextListener = 1;

  function invoke(command, args) {
    const bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    let message;
    try {
      message = JSON.stringify({ command: String(command), args: bytes || args === undefined ? {} : args, bytes, key });
    } catch (error) {
      return Promise.reject(String(error));
    }
    return post(message).then((reply) => {
      const answer = JSON.parse(reply);
      if (answer.ok) return answer.value;
      throw answer.error;
    }, (error) => {
      throw String(error && error.message !== undefined ? error.message : error);
    });
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('The event handler must be a function.');
    const id = nextListener++;
    return invoke('core:event|listen', { event, handler: id }).then(() => {
      listeners.set(id, { event, handler });
      return function unlisten() {
        if (listeners.delete(id)) invoke('core:event|unlisten', { event, eventId: id }).catch(() => {});
      };
    });
  }

  function dispatch(message) {
    for (const listener of Array.from(listeners.values())) {
      if (listener.event !== message.event) continue;
      try {
        listener.handler({ event: message.event, payload: message.payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  Object.defineProperty(window, 'desktopBridge', { value: Object.freeze({ invoke, listen }), enumerable: true });
  Object.defineProperty(window, '__velmoraBridgeDispatch', { value: dispatch });
})();
)JS";
}

// Builds the statement for one event: name "saved" with payload 1 ends in
// `({"event":"saved","payload":1});`. The leading `&&` test makes it do nothing in a page without
// the bridge.
std::expected<std::string, std::string> event_dispatch_script(std::string_view event,
                                                              const nlohmann::ordered_json& payload) {
  if (!is_valid_event_name(event)) {
    return std::unexpected("Event names may hold only letters, digits, '-', '/', ':' and '_'.");
  }
  try {
    // dump() throws on text that is not UTF-8, which the catch below turns into an error value.
    const auto message = nlohmann::ordered_json{{"event", event}, {"payload", payload}}.dump();
    return "window.__velmoraBridgeDispatch && window.__velmoraBridgeDispatch(" + message + ");";
  } catch (const nlohmann::json::exception&) {
    return std::unexpected("The event payload could not be encoded as JSON.");
  }
}

void handle_bridge_message(AppCore& core, WebWindow& window, JSCValue* message,
                           WebKitScriptMessageReply* reply) {
  // Made before decoding, so that a malformed message gets an answer too.
  auto channel = std::make_shared<WebReplyChannel>(core.weak_from_this(), reply,
                                                   jsc_value_get_context(message));
  const auto text = message_text(message);
  auto decoded = text ? decode_bridge_message(*text)
                      : std::unexpected(std::string(malformed_message_text));
  if (!decoded) {
    channel->reject(std::move(decoded.error()));
    return;
  }
  // Only the bridge script of the application's own pages holds the key.
  const bool own_page = decoded->page_key == core.page_key();
  const auto& command = decoded->command;
  const auto route = admit_call(core.context().permissions, window.label(), own_page, command);
  if (!route) {
    channel->reject(route.error());
    return;
  }
  switch (*route) {
    case CallRoute::event_listen: answer_listen(decoded->arguments, channel); return;
    // The script has already removed the listener from its map, so there is nothing left to undo.
    case CallRoute::event_unlisten: channel->resolve(nullptr); return;
    case CallRoute::application: break;
  }
  // `command` is copied, as the not-found texts below still need it, while the arguments are moved
  // out of `decoded`.
  CommandCall call(command, window.label(), std::move(decoded->arguments), decoded->bytes_payload,
                   channel);
  // From here the call holds the channel in place of this function. If the handler neither answers
  // nor keeps the channel alive, the destructor answers once `call` goes out of scope.
  channel.reset();
  const auto& handler = core.handlers().on_command;
  if (!handler) {
    call.reject(command_not_found_text(command));
    return;
  }
  auto app = core.handle();
  if (handler(app, call) == CommandDispatch::not_found) call.reject(command_not_found_text(command));
}

}  // namespace velmora::webview::detail
