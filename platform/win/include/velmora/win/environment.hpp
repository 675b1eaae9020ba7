// What the process learns about its surroundings: environment variables (LOCALAPPDATA above
// all), the local application-data known folder and the path of its own executable. The
// Environment value is the seam: the application passes Environment::process(); a test passes a
// copy with variables set or removed, or with another executable path.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/win/error.hpp"

namespace velmora::win {

class Environment {
 public:
  // The running process's own environment and executable.
  static Environment process();

  // A copy in which the variable has this value, or is absent when value is none.
  [[nodiscard]] Environment with_variable(std::string name, std::optional<std::string> value) const;
  // A copy that reports this executable path (Windows form), or none for "cannot be found".
  [[nodiscard]] Environment with_executable_path(std::optional<std::string> path) const;

  // The variable's value. Here on Linux LOCALAPPDATA, when the process does not define it, is
  // derived from the XDG data folder, and a host path given for it is turned into Windows form;
  // on Windows it is the process's own value. Read LOCALAPPDATA through local_app_data_variable,
  // which holds the rule on its value.
  [[nodiscard]] std::optional<std::string> variable(std::string_view name) const;

  // Full Windows-form path of the running executable (overridable as above).
  [[nodiscard]] Result<std::string> executable_path() const;

 private:
  Environment() = default;
  [[nodiscard]] std::optional<std::string> raw_variable(std::string_view name) const;

  std::map<std::string, std::optional<std::string>, std::less<>> overrides_;
  std::optional<std::optional<std::string>> executable_override_;
};

// The LocalAppData known folder in Windows form: $XDG_DATA_HOME, else $HOME/.local/share.
// Fails (path_not_found) when neither can be read.
Result<std::string> local_app_data_folder(const Environment& environment);

// The LOCALAPPDATA environment variable, as Windows-form text; none when it is not set or its
// value is not an absolute path (empty, relative, "\x" or drive-relative), which counts as not
// set. Every reader of LOCALAPPDATA goes through here; both implementations share it
// (shared/local_app_data.cpp).
std::optional<std::string> local_app_data_variable(const Environment& environment);

}  // namespace velmora::win
