#include "velmora/win/shell.hpp"

#include <windows.h>
#include <shellapi.h>

#include "com_apartment.hpp"
#include "wide_text.hpp"

namespace velmora::win {
namespace {

// ShellExecuteW's own value for a target it cannot find.
constexpr int shell_file_not_found = SE_ERR_FNF;

}  // namespace

int shell_open(std::string_view target, ShellVerb verb) {
  auto wide = wide_text(target);
  if (!wide) return shell_file_not_found;
  ComApartment apartment;
  HINSTANCE result = ::ShellExecuteW(nullptr, verb == ShellVerb::explore ? L"explore" : nullptr, wide->c_str(),
                                     nullptr, nullptr, SW_SHOWNORMAL);
  return static_cast<int>(reinterpret_cast<INT_PTR>(result));
}

}  // namespace velmora::win
