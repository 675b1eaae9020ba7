// What a granted authorization allows: the file-manager actions a mount mode needs and the
// checks of a grant list against a server and a mode. Called by token acceptance, credentials,
// the connect operation, the snapshot and the settings command.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/desktop/account/records.hpp"

namespace velmora::desktop {

// The grant type of a usable grant.
inline constexpr std::string_view usable_grant_type = "zelto";

// The three read actions, followed by the four write actions unless read-only.
std::vector<std::string> file_manager_actions(bool read_only);

// Whether every required action is among the grant's actions.
bool grant_has_actions(std::span<const std::string> required, const Grant& grant);

// Exactly one grant, of the usable type, for `server_id`, carrying every action the mode needs.
bool grants_allow(std::span<const Grant> grants, std::string_view server_id, bool read_only);

}  // namespace velmora::desktop
