// The browser sign-in request: an authorization-code request with PKCE (S256) and authorization
// details, sent to the Ferrowind service in the user's default browser with a redirect to the
// loopback callback. Holds one request's data and builds, checks and opens its address.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "velmora/http/url.hpp"
#include "velmora/runtime/tcp.hpp"

namespace velmora::desktop {

// One browser sign-in's request data, owned by the sign-in until its code exchange is done;
// dropping it closes the loopback listener.
struct PendingSignIn {
  runtime::TcpListener listener;  // on 127.0.0.1, port chosen by the system
  std::string redirect_uri;       // "http://127.0.0.1:<port>/callback"
  std::string code_verifier;      // 43 characters from `random_urlsafe_token`
  std::string state;              // 43 characters from `random_urlsafe_token`
  // The service base ("https://<service host>/oauth2") the request goes to; also the issuer the
  // callback must name.
  std::string service_base;
};

// 32 bytes of the system's cryptographic randomness in URL-safe base64 without padding.
std::string random_urlsafe_token();

// The SHA-256 of the verifier's bytes in URL-safe base64 without padding (43 characters).
std::string code_challenge(std::string_view code_verifier);

// The service base followed by "/oauth/authorize", with the request's query parameters; "Invalid
// sign-in endpoint." when that address does not parse.
std::expected<http::Url, std::string> authorize_url(const PendingSignIn& pending, bool read_only);

// Hands the address to the shell's default handler (the browser) once it is the authorization
// endpoint of the service base: "Invalid sign-in address." for any other origin or path, "Could
// not open your browser. Please try again." when the shell cannot start it.
std::expected<void, std::string> open_browser(const http::Url& address, std::string_view service_base);

}  // namespace velmora::desktop
