// The saved sign-in on disk: oauth.dat (the Saved record) and oauth-revocations.dat (refresh
// tokens still to revoke), both protected for the current user and replaced through a ".next"
// temporary file, plus removal of the legacy session files. Called by the token, list and
// revocation operations and by the initialize, login and logout commands.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "velmora/desktop/account/account_client.hpp"
#include "velmora/desktop/account/records.hpp"
#include "velmora/json/record_reader.hpp"

namespace velmora::desktop {

inline constexpr std::string_view oauth_file_name = "oauth.dat";
inline constexpr std::string_view revocations_file_name = "oauth-revocations.dat";
inline constexpr std::string_view legacy_session_file_name = "session.dat";
inline constexpr std::string_view legacy_session_next_file_name = "session.next";
// Appended to a file's name to name its temporary file.
inline constexpr std::string_view temporary_suffix = ".next";
// The format version oauth.dat is written with and the only one loaded.
inline constexpr std::uint8_t saved_version = 1;

enum class Protection { protect, unprotect };

// Protects or unprotects bytes for the current user. Inputs of 4 GiB or more are refused.
std::expected<std::string, std::string> protect_data(std::string_view bytes, Protection direction);

// Writes the value as compact JSON, protected, to `folder`\`file_name` through the temporary file.
std::expected<void, std::string> save_protected_json(std::string_view folder, std::string_view file_name,
                                                     const OrderedJson& value);
// save_protected_json of the Saved record as oauth.dat.
std::expected<void, std::string> save_oauth_session(std::string_view folder, const Saved& saved);

// Reads, unprotects and parses `folder`\`file_name`; a missing file is a read failure.
std::expected<json::Value, std::string> load_protected_json(std::string_view folder, std::string_view file_name);

// A new client holding the Saved of oauth.dat in `data_folder` and that folder as session folder.
std::expected<AccountClient, std::string> load_oauth_session(std::string_view data_folder, AccountOptions options);
std::expected<AccountClient, std::string> load_oauth_session(std::string_view data_folder);

// Writes the client's Saved (if any) into `folder`, then makes `folder` the session folder.
std::expected<void, std::string> set_session_dir(AccountClient& client, std::string_view folder);

// Writes the client's Saved when it has both a Saved and a session folder.
std::expected<void, std::string> persist_session(const AccountClient& client);

// Deletes the file, then its temporary file; missing files are skipped.
std::expected<void, std::string> remove_session_file(std::string_view folder, std::string_view file_name);

// Removes session.dat and session.next, each with its temporary file.
std::expected<void, std::string> remove_legacy_session(std::string_view data_folder);

}  // namespace velmora::desktop
