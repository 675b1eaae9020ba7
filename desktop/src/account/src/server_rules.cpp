#include "velmora/desktop/account/server_rules.hpp"

#include <algorithm>
#include <array>

#include "velmora/desktop/build_settings.hpp"

namespace velmora::desktop {
namespace {

constexpr std::size_t maximum_id_length = 128;
constexpr std::size_t maximum_label_length = 63;

bool is_ascii_letter_or_digit(char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9');
}

char ascii_upper(char byte) { return (byte >= 'a' && byte <= 'z') ? static_cast<char>(byte - 'a' + 'A') : byte; }

bool is_device_name(std::string_view id) {
  static constexpr std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
  std::string upper(id);
  std::transform(upper.begin(), upper.end(), upper.begin(), ascii_upper);
  if (std::find(plain.begin(), plain.end(), upper) != plain.end()) return true;
  // COM1 to COM9 and LPT1 to LPT9; COM0 and LPT0 are ordinary names.
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
         upper[3] <= '9';
}

bool is_valid_label(std::string_view label) {
  if (label.empty() || label.size() > maximum_label_length) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(),
                     [](char byte) { return is_ascii_letter_or_digit(byte) || byte == '-'; });
}

}  // namespace

bool is_safe_id(std::string_view id) {
  if (id.empty() || id.size() > maximum_id_length) return false;
  bool allowed = std::all_of(id.begin(), id.end(), [](char byte) {
    return is_ascii_letter_or_digit(byte) || byte == '-' || byte == '_';
  });
  return allowed && !is_device_name(id);
}

std::expected<std::string, std::string> server_address(const Server& server, std::string_view suffix) {
  std::string_view host = server.host;
  if (host.size() < suffix.size() || !host.ends_with(suffix)) {
    return std::unexpected(std::string(invalid_server_hostname_text));
  }
  std::string_view label = host.substr(0, host.size() - suffix.size());
  if (!is_safe_id(server.id) || !is_valid_label(label)) {
    return std::unexpected(std::string(invalid_server_address_text));
  }
  return "https://" + server.host + ":" + std::to_string(server_port);
}

std::expected<std::string, std::string> server_address(const Server& server) {
  return server_address(server, build_settings().server_host_suffix);
}

}  // namespace velmora::desktop
