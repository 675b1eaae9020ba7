#include "web_window.hpp"

#include <libsoup/soup.h>

#include "app_core.hpp"
#include "bridge.hpp"
#include "callback_guard.hpp"
#include "pixbuf.hpp"
#include "velmora/webview/asset_protocol.hpp"

namespace velmora::webview::detail {

namespace {

// GCC 12 warns falsely on moving a short std::string (GCC bug 109299).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
std::string window_url(const std::string& url) {
  if (url.find("://") != std::string::npos) return url;
  const auto path = url.starts_with('/') ? url.substr(1) : url;
  return std::string(asset_scheme) + "://" + std::string(asset_host) + "/" + path;
}
#pragma GCC diagnostic pop

void finish_with_response(WebKitURISchemeRequest* request, const AssetResponse& response) {
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> answer(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(response.body.size())));
  webkit_uri_scheme_response_set_status(answer.get(), static_cast<guint>(response.status),
                                        response.status == 200 ? "OK" : "Not Found");
  if (!response.content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(answer.get(), response.content_type.c_str());
  }
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!response.content_type.empty()) {
    soup_message_headers_replace(headers, "Content-Type", response.content_type.c_str());
  }
  if (response.content_security_policy) {
    soup_message_headers_replace(headers, "Content-Security-Policy",
                                 response.content_security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(answer.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

void answer_asset_request(WebKitURISchemeRequest* request, void* data) {
  auto& core = *static_cast<AppCore*>(data);
  // Every request is finished exactly once: with the asset, or as missing when serving failed.
  const auto response = guarded("asset request", AssetResponse{}, [&] {
    return serve_asset(core.context().assets, core.context().config.policy,
                       webkit_uri_scheme_request_get_uri(request));
  });
  finish_with_response(request, response);
}

// Only the application's own pages are shown: a navigation of any frame to another address is
// refused, and no page opens a window. The page opens outside addresses through its commands.
int decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                  void*) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const bool own_page =
          uri != nullptr && guarded("navigation policy", false, [uri] { return is_app_address(uri); });
      if (own_page) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      break;
  }
  return FALSE;
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, AppCore& core) {
  const std::string scheme(asset_scheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &answer_asset_request, &core,
                                         nullptr);
  auto* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

WebWindow::WebWindow(AppCore& core, const WindowConfig& config, WebKitWebContext* context,
                     bool controlled_by_automation)
    : core_(core),
      label_(config.label),
      url_(window_url(config.url)),
      content_(webkit_user_content_manager_new()) {
  if (core.context().config.global_bridge) {
    // The bridge object goes into top frames on the application's origin only.
    const std::string pages = std::string(asset_scheme) + "://" + std::string(asset_host) + "/*";
    const char* const allowed[] = {pages.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(
        bridge_user_script(core.page_key()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
    webkit_user_content_manager_add_script(content_.get(), script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content_.get(), bridge_handler_name, nullptr);
    // GCC 12 warns falsely on moving a short std::string (GCC bug 109299).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
    const std::string signal = std::string("script-message-with-reply-received::") +
                               bridge_handler_name;
    g_signal_connect(content_.get(), signal.c_str(), G_CALLBACK(&WebWindow::on_message), this);
#pragma GCC diagnostic pop
  }

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content_.get(),
                                       "is-controlled-by-automation",
                                       controlled_by_automation ? TRUE : FALSE, nullptr));
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&decide_policy), nullptr);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), config.size.width, config.size.height);
  if (config.min_size) {
    GdkGeometry geometry{};
    geometry.min_width = config.min_size->width;
    geometry.min_height = config.min_size->height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (const auto& icon = core.context().default_window_icon) {
    if (auto pixbuf = make_pixbuf(*icon)) gtk_window_set_icon(GTK_WINDOW(window_), pixbuf.get());
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&WebWindow::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&WebWindow::on_destroy), this);

  webkit_web_view_load_uri(view_, url_.c_str());
  if (config.visible) gtk_widget_show(window_);
}

WebWindow::~WebWindow() {
  if (!destroyed_) {
    destroyed_ = true;
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
  }
  g_signal_handlers_disconnect_by_data(content_.get(), this);
}

void WebWindow::show() { gtk_widget_show(window_); }
void WebWindow::hide() { gtk_widget_hide(window_); }
void WebWindow::unminimize() { gtk_window_deiconify(GTK_WINDOW(window_)); }
void WebWindow::focus() { gtk_window_present(GTK_WINDOW(window_)); }

void WebWindow::evaluate(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

int WebWindow::on_delete(GtkWidget*, GdkEvent*, void* data) {
  auto& window = *static_cast<WebWindow*>(data);
  // A handler that failed keeps the window rather than destroying what the application may want.
  const bool prevented =
      guarded("window close", true, [&] { return window.core_.close_requested(window); });
  return prevented ? TRUE : FALSE;
}

void WebWindow::on_destroy(GtkWidget*, void* data) {
  auto& window = *static_cast<WebWindow*>(data);
  window.destroyed_ = true;
  guarded("window destroyed", [&] { window.core_.window_destroyed(window); });  // may delete `window`
}

int WebWindow::on_message(WebKitUserContentManager*, JSCValue* message,
                          WebKitScriptMessageReply* reply, void* data) {
  auto& window = *static_cast<WebWindow*>(data);
  // An exception leaves the call unanswered, which its reply channel then answers.
  guarded("bridge message", [&] { handle_bridge_message(window.core_, window, message, reply); });
  return TRUE;
}

}  // namespace velmora::webview::detail
