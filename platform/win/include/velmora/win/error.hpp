// The error value of the Windows facilities layer: a Windows error code, so that callers can tell
// apart the cases they must (not found, in use, folder not empty, no such process) and otherwise
// turn any failure into their own sentence. It never carries system error text.
#pragma once

#include <cstdint>
#include <expected>

namespace velmora::win {

// The Windows error codes this layer reports.
namespace error_code {
inline constexpr std::uint32_t file_not_found = 2;
inline constexpr std::uint32_t path_not_found = 3;
inline constexpr std::uint32_t access_denied = 5;
inline constexpr std::uint32_t not_enough_memory = 8;
inline constexpr std::uint32_t invalid_data = 13;
inline constexpr std::uint32_t not_same_device = 17;
inline constexpr std::uint32_t write_protect = 19;
inline constexpr std::uint32_t general_failure = 31;
inline constexpr std::uint32_t sharing_violation = 32;
inline constexpr std::uint32_t lock_violation = 33;
inline constexpr std::uint32_t not_supported = 50;
inline constexpr std::uint32_t bad_network_path = 53;
inline constexpr std::uint32_t file_exists = 80;
inline constexpr std::uint32_t invalid_parameter = 87;  // also "no such process" when opening a process
inline constexpr std::uint32_t disk_full = 112;
inline constexpr std::uint32_t invalid_name = 123;
inline constexpr std::uint32_t dir_not_empty = 145;
inline constexpr std::uint32_t already_exists = 183;
inline constexpr std::uint32_t bad_exe_format = 193;
inline constexpr std::uint32_t filename_too_long = 206;
inline constexpr std::uint32_t file_too_large = 223;
inline constexpr std::uint32_t directory_invalid = 267;
inline constexpr std::uint32_t service_not_active = 1062;
inline constexpr std::uint32_t io_device = 1117;
inline constexpr std::uint32_t cant_resolve_filename = 1921;
}  // namespace error_code

struct Error {
  std::uint32_t code = error_code::general_failure;

  // The file or a folder on its path does not exist (codes 2 and 3).
  [[nodiscard]] bool not_found() const {
    return code == error_code::file_not_found || code == error_code::path_not_found;
  }
  // Another process holds the file (sharing or lock violation, codes 32 and 33).
  [[nodiscard]] bool in_use() const {
    return code == error_code::sharing_violation || code == error_code::lock_violation;
  }

  friend bool operator==(const Error&, const Error&) = default;
};

template <typename T>
using Result = std::expected<T, Error>;

}  // namespace velmora::win
