#include "velmora/desktop/oauth/browser_sign_in.hpp"

namespace velmora::desktop {

runtime::Task<std::expected<AuthorizedSignIn, std::string>> run_browser_sign_in(SignInGuard& guard,
                                                                                std::string service_base,
                                                                                bool read_only, CallbackLimits limits) {
  auto callback = bind_callback_listener(co_await runtime::current_executor());
  if (!callback) co_return std::unexpected(std::move(callback.error()));

  std::string code_verifier = random_urlsafe_token();
  std::string state = random_urlsafe_token();
  PendingSignIn pending{std::move(callback->listener), std::move(callback->redirect_uri), std::move(code_verifier),
                        std::move(state), std::move(service_base)};

  auto address = authorize_url(pending, read_only);
  if (!address) co_return std::unexpected(std::move(address.error()));
  auto opened = open_browser(*address, pending.service_base);
  if (!opened) co_return std::unexpected(std::move(opened.error()));

  auto code = co_await select_sign_in(guard.cancel_receiver(), pending, limits);
  if (!code) co_return std::unexpected(std::move(code.error()));
  co_return AuthorizedSignIn{std::move(pending), std::move(*code)};
}

}  // namespace velmora::desktop
