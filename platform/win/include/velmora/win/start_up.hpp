// The per-user start-up value (the Run key under HKEY_CURRENT_USER, opened to set and delete values
// only; the value is REG_SZ). On Linux: one freedesktop autostart entry per value, $XDG_CONFIG_HOME/autostart/<value name>.desktop, whose Exec line
// starts the program named in the value's data. Called by the Windows start-up setting.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "velmora/win/environment.hpp"
#include "velmora/win/error.hpp"

namespace velmora::win {

class StartUpKey {
 public:
  // Writes the value, replacing earlier data. data is as the Run key takes it: the program's
  // Windows path (in double quotes when it holds blanks) followed by its arguments, such as
  // "C:\Apps\VelmoraMount.exe" --background.
  Result<void> set_value(std::string_view name, std::string_view data) const;

  // Deletes the value; a value that is not there is success.
  Result<void> delete_value(std::string_view name) const;

 private:
  friend Result<StartUpKey> open_start_up_key(const Environment& environment);
#ifdef _WIN32
  // The open key (HKEY), closed with its last copy.
  explicit StartUpKey(std::shared_ptr<void> key);
  std::shared_ptr<void> key_;
#else
  explicit StartUpKey(std::filesystem::path folder);
  std::filesystem::path folder_;
#endif
};

// Opens the key, creating it when missing (on Linux $XDG_CONFIG_HOME/autostart, $XDG_CONFIG_HOME by
// default $HOME/.config).
Result<StartUpKey> open_start_up_key(const Environment& environment);

}  // namespace velmora::win
