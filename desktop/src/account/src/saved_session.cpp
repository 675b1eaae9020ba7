#include "velmora/desktop/account/saved_session.hpp"

#include <cstdint>

#include "velmora/desktop/account/server_rules.hpp"
#include "velmora/desktop/outcome.hpp"
#include "velmora/win/data_protection.hpp"
#include "velmora/win/files.hpp"
#include "velmora/win/paths.hpp"
#include "service_outcomes.hpp"

namespace velmora::desktop {
namespace {

// The largest input the protection call takes is one byte under 4 GiB.
constexpr std::uint64_t protection_input_limit = std::uint64_t{1} << 32;
// So a protected file is read up to that size and no further.
constexpr std::uint64_t protected_file_size_limit = protection_input_limit - 1;

constexpr std::string_view too_large_text = "Saved session is too large.";
constexpr std::string_view protection_failed_text =
    "Windows could not unlock or protect the saved session. Please sign in again.";
constexpr std::string_view cannot_encode_text = "Cannot encode the connection.";
constexpr std::string_view cannot_create_folder_text = "Cannot create the session directory.";
constexpr std::string_view cannot_save_text = "Cannot save the connection.";
constexpr std::string_view cannot_replace_text = "Cannot replace the saved connection.";
constexpr std::string_view cannot_read_text = "Cannot read the saved connection.";
constexpr std::string_view cannot_remove_text = "Cannot remove the saved connection.";

std::string temporary_name(std::string_view file_name) {
  return std::string(file_name) + std::string(temporary_suffix);
}

// Steps 4 and 5 of the writer: the temporary file opened, written whole and flushed. It holds
// a secret, so it is the user's own from its creation.
bool write_temporary(const std::string& temporary, std::string_view bytes) {
  auto file = win::create_or_truncate(temporary, win::Access::owner_only);
  if (!file) return false;
  return file->write_all(bytes) && file->flush();
}

std::expected<void, std::string> delete_if_present(const std::string& path) {
  auto deleted = win::delete_file(path);
  if (!deleted && !deleted.error().not_found()) return failure(cannot_remove_text);
  return {};
}

}  // namespace

std::expected<std::string, std::string> protect_data(std::string_view bytes, Protection direction) {
  if (bytes.size() >= protection_input_limit) return failure(too_large_text);
  auto output = direction == Protection::protect ? win::protect_data(bytes) : win::unprotect_data(bytes);
  if (!output) return failure(protection_failed_text);
  return std::move(*output);
}

std::expected<void, std::string> save_protected_json(std::string_view folder, std::string_view file_name,
                                                     const OrderedJson& value) {
  std::string encoded;
  try {
    encoded = value.dump();
  } catch (const OrderedJson::exception&) {
    return failure(cannot_encode_text);
  }

  auto protected_bytes = protect_data(encoded, Protection::protect);
  if (!protected_bytes) return std::unexpected(std::move(protected_bytes.error()));

  if (!win::create_folders(folder, win::Access::owner_only)) return failure(cannot_create_folder_text);

  std::string temporary = win::join_path(folder, temporary_name(file_name));
  if (!write_temporary(temporary, *protected_bytes)) {
    (void)win::delete_file(temporary);
    return failure(cannot_save_text);
  }
  // Written through: after a power loss the folder must not bring back an older file, such as an
  // oauth.dat from before `refresh_in_flight` was set.
  if (!win::move_replacing(temporary, win::join_path(folder, file_name), win::MoveDurability::write_through)) {
    (void)win::delete_file(temporary);
    return failure(cannot_replace_text);
  }
  return {};
}

std::expected<void, std::string> save_oauth_session(std::string_view folder, const Saved& saved) {
  return save_protected_json(folder, oauth_file_name, saved_json(saved));
}

std::expected<json::Value, std::string> load_protected_json(std::string_view folder, std::string_view file_name) {
  auto bytes = win::read_file(win::join_path(folder, file_name), protected_file_size_limit);
  // A file too large to unprotect gets the text unprotecting it would give.
  if (!bytes && bytes.error().code == win::error_code::file_too_large) return failure(too_large_text);
  if (!bytes) return failure(cannot_read_text);

  auto plain = protect_data(*bytes, Protection::unprotect);
  if (!plain) return std::unexpected(std::move(plain.error()));

  auto value = json::parse_document(*plain);
  if (!value) return failure(outcome::invalid_saved);
  return std::move(*value);
}

std::expected<AccountClient, std::string> load_oauth_session(std::string_view data_folder, AccountOptions options) {
  auto value = load_protected_json(data_folder, oauth_file_name);
  if (!value) return std::unexpected(std::move(value.error()));

  auto saved = read_saved(*value);
  if (!saved || saved->version != saved_version || saved->issuer != service_base(options.service_host) ||
      saved->client_id != oauth_client_id || !is_safe_id(saved->selected)) {
    return failure(outcome::invalid_saved);
  }

  auto client = new_account_client(std::move(options));
  if (!client) return std::unexpected(std::move(client.error()));
  client->saved = std::move(*saved);
  client->session_dir = std::string(data_folder);
  return client;
}

std::expected<AccountClient, std::string> load_oauth_session(std::string_view data_folder) {
  return load_oauth_session(data_folder, account_options());
}

std::expected<void, std::string> set_session_dir(AccountClient& client, std::string_view folder) {
  if (client.saved) {
    if (auto written = save_oauth_session(folder, *client.saved); !written) return written;
  }
  client.session_dir = std::string(folder);
  return {};
}

std::expected<void, std::string> persist_session(const AccountClient& client) {
  if (!client.session_dir || !client.saved) return {};
  return save_oauth_session(*client.session_dir, *client.saved);
}

std::expected<void, std::string> remove_session_file(std::string_view folder, std::string_view file_name) {
  if (auto removed = delete_if_present(win::join_path(folder, file_name)); !removed) return removed;
  return delete_if_present(win::join_path(folder, temporary_name(file_name)));
}

std::expected<void, std::string> remove_legacy_session(std::string_view data_folder) {
  if (auto removed = remove_session_file(data_folder, legacy_session_file_name); !removed) return removed;
  return remove_session_file(data_folder, legacy_session_next_file_name);
}

}  // namespace velmora::desktop
