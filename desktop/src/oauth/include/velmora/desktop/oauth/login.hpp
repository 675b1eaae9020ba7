// The login command's work: a browser sign-in with a fresh account client, then, under the
// `Desktop` mutex, the new session swapped in, the settings updated and a drive that was mounted
// before mounted again for the approved server. Whichever client is left over has its refresh
// token queued for revocation, and the queue is tried once before the mutex is released.
#pragma once

#include <expected>
#include <string>

#include "velmora/desktop/account/account_client.hpp"
#include "velmora/desktop/mount/connection.hpp"
#include "velmora/desktop/oauth/callback_server.hpp"
#include "velmora/runtime/task.hpp"

namespace velmora::webview {
class App;
}

namespace velmora::desktop {

struct Desktop;

// What a sign-in uses besides the shared state; tests give their own service, clock and limits.
struct LoginContext {
  ConnectionContext connection;  // the remount after the swap; its clock stamps the reconnect state
  AccountOptions account;        // the settings of the new client
  CallbackLimits callback{};
};

// The application's context: the connection context of the app and the account options of this build.
LoginContext app_login_context(const webview::App& app);

// Signs in through the browser for the access `read_only` asks and makes the approved server the
// current one. One sentence on failure: the first failing step's, or "Sign-in cancelled." for a
// cancel seen before the browser's answer or at the commit.
runtime::Task<std::expected<void, std::string>> login(const LoginContext& context, Desktop& desktop, bool read_only);

}  // namespace velmora::desktop
