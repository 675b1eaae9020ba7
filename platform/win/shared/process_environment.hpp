// What each side reads from the running process for Environment (environment.hpp), whose seam of
// overrides both sides share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "velmora/win/error.hpp"

namespace velmora::win {

// The process's own value of the variable; none when it does not define it.
std::optional<std::string> process_variable(std::string_view name);

// The full Windows-form path of the running executable.
Result<std::string> own_executable_path();

}  // namespace velmora::win
