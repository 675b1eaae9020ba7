// The rules a server id and a server host must pass before either is used as a folder name, a
// path segment or an address. Called by the account client, the connect operation, the login
// command, the health command and the cache migration.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "velmora/desktop/account/records.hpp"

namespace velmora::desktop {

inline constexpr std::string_view invalid_server_hostname_text = "The account returned an invalid server hostname.";
inline constexpr std::string_view invalid_server_address_text = "The account returned an invalid server address.";

// The port every server answers on.
inline constexpr int server_port = 50000;

// 1 to 128 ASCII letters, digits, "-" or "_", and not a Windows device name.
bool is_safe_id(std::string_view id);

// "https://<host>:50000" when the host is one DNS label followed by `suffix` and the server's
// id is safe; else one of the two texts above.
std::expected<std::string, std::string> server_address(const Server& server, std::string_view suffix);

// The same with the server host suffix of this build.
std::expected<std::string, std::string> server_address(const Server& server);

}  // namespace velmora::desktop
