// The rule for LOCALAPPDATA that both implementations share: every reader of the variable goes
// through here, on top of what each side's Environment reads.
#include "velmora/win/environment.hpp"
#include "velmora/win/paths.hpp"

namespace velmora::win {
namespace {

constexpr std::string_view local_app_data_name = "LOCALAPPDATA";

}  // namespace

std::optional<std::string> local_app_data_variable(const Environment& environment) {
  auto value = environment.variable(local_app_data_name);
  // An empty or relative value would put the per-user folders below the working folder, whose
  // session folders would then be swept: it counts as not set.
  if (!value || !is_absolute_path(*value)) return std::nullopt;
  return value;
}

}  // namespace velmora::win
