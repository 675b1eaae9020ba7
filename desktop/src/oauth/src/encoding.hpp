// The byte encodings of the sign-in: SHA-256 for the PKCE challenge, base64 in its standard form
// (the callback page's data addresses) and in its URL-safe form without padding (the verifier,
// the state and the challenge).
#pragma once

#include <string>
#include <string_view>

namespace velmora::desktop {

std::string sha256_digest(std::string_view bytes);

std::string standard_base64(std::string_view bytes);

std::string urlsafe_unpadded_base64(std::string_view bytes);

}  // namespace velmora::desktop
