// The browser step of a sign-in, from the loopback listener to the authorization code: the part
// of the login command that runs before its code exchange, with no lock held.
#pragma once

#include <expected>
#include <string>

#include "velmora/desktop/oauth/callback_server.hpp"
#include "velmora/desktop/oauth/sign_in_request.hpp"
#include "velmora/desktop/oauth/sign_in_slot.hpp"
#include "velmora/runtime/task.hpp"

namespace velmora::desktop {

// What the browser step hands to the code exchange.
struct AuthorizedSignIn {
  // Still holds the listener (closed when this is dropped, after the exchange); its
  // `redirect_uri` and `code_verifier` go into the token request.
  PendingSignIn pending;
  std::string code;
};

// Opens the loopback listener, makes the verifier and the state, opens the browser at the
// authorization address of `service_base` and waits for the redirect (`select_sign_in`), watching
// the guard's cancel cell. Any failure closes the listener; its text is the result.
runtime::Task<std::expected<AuthorizedSignIn, std::string>> run_browser_sign_in(SignInGuard& guard,
                                                                                std::string service_base,
                                                                                bool read_only,
                                                                                CallbackLimits limits = {});

}  // namespace velmora::desktop
