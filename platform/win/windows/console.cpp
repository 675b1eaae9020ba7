#include "velmora/win/console.hpp"

#include <windows.h>
#include <shellapi.h>

#include <memory>

#include "wide_text.hpp"

namespace velmora::win {
namespace {

struct LocalFreeDeleter {
  void operator()(wchar_t** arguments) const { ::LocalFree(arguments); }
};

}  // namespace

// The C entry's argv holds the arguments in the system's ANSI code page, which loses what that
// page cannot write; the command line itself is taken apart instead.
std::vector<std::optional<std::string>> program_arguments(int /*argc*/, const char* const* /*argv*/) {
  std::vector<std::optional<std::string>> arguments;
  int count = 0;
  std::unique_ptr<wchar_t*, LocalFreeDeleter> parts(::CommandLineToArgvW(::GetCommandLineW(), &count));
  if (!parts) return arguments;
  for (int index = 1; index < count; ++index) {
    std::string argument = narrow_text(parts.get()[index]);
    if (is_unicode_text(argument)) {
      arguments.emplace_back(std::move(argument));
    } else {
      arguments.emplace_back(std::nullopt);
    }
  }
  return arguments;
}

// Written with WriteFile, not through the C library, whose text mode would put a carriage return
// before the line feed.
void write_output_line(std::string_view line) {
  HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE) return;
  std::string bytes(line);
  bytes += '\n';
  std::string_view rest = bytes;
  while (!rest.empty()) {
    DWORD written = 0;
    if (!::WriteFile(output, rest.data(), static_cast<DWORD>(rest.size()), &written, nullptr) || written == 0) return;
    rest.remove_prefix(written);
  }
}

}  // namespace velmora::win
