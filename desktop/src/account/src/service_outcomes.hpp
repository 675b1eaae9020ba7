// What several operations of the account client answer alike: the sentences they share and the
// class of a successful status.
#pragma once

#include <string_view>

namespace velmora::desktop::outcome {

inline constexpr std::string_view sign_in_again =
    "Ferrowind Mount access was removed, expired or could not be safely refreshed. Please sign in again.";
inline constexpr std::string_view asked_to_wait = "Ferrowind asked us to wait. Retrying in the background.";
inline constexpr std::string_view cannot_reach = "Cannot reach Ferrowind. Retrying in the background.";
inline constexpr std::string_view temporarily_unavailable =
    "Ferrowind is temporarily unavailable. Retrying in the background.";
inline constexpr std::string_view invalid_saved = "Saved connection is invalid. Please sign in again.";

inline bool is_success(int status) { return status >= 200 && status <= 299; }

}  // namespace velmora::desktop::outcome
