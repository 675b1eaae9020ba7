#include "program_runner.hpp"

#include <windows.h>

#include <cstdint>
#include <stdexcept>

#include "command_line.hpp"
#include "velmora/text/utf8.hpp"

namespace velmora::swapwright::testing {
namespace {

constexpr wchar_t first_low_surrogate = 0xDC00;

void append_utf16(std::wstring& wide, char32_t character) {
  if (character < 0x10000) {
    wide += static_cast<wchar_t>(character);
    return;
  }
  character -= 0x10000;
  wide += static_cast<wchar_t>(0xD800 + (character >> 10));
  wide += static_cast<wchar_t>(first_low_surrogate + (character & 0x3FF));
}

// UTF-8 as UTF-16; each byte that is not part of UTF-8 becomes the unpaired surrogate DC00 + byte.
std::wstring wide_argument(const std::string& bytes) {
  std::wstring wide;
  std::size_t position = 0;
  while (position < bytes.size()) {
    if (auto character = text::next_code_point(bytes, position)) {
      append_utf16(wide, *character);
    } else {
      wide += static_cast<wchar_t>(first_low_surrogate + static_cast<std::uint8_t>(bytes[position++]));
    }
  }
  return wide;
}

}  // namespace

Finished run_program(const std::string& program, const std::vector<std::string>& arguments, Reader reader,
                     const std::function<void(const std::string& output)>& before_wait) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE output_read = nullptr;
  HANDLE output_write = nullptr;
  if (!::CreatePipe(&output_read, &output_write, &inheritable, 0)) throw std::runtime_error("cannot create a pipe");
  ::SetHandleInformation(output_read, HANDLE_FLAG_INHERIT, 0);
  HANDLE null = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                              OPEN_EXISTING, 0, nullptr);

  std::wstring application = wide_argument(program);
  // Quoted as bytes, which leaves every byte that is not an ASCII blank, quote or backslash alone.
  std::wstring command = wide_argument(win::join_command_line(program, arguments));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null;
  startup.hStdOutput = output_write;
  startup.hStdError = null;
  PROCESS_INFORMATION started{};
  // As the desktop application starts the helper: no console window, standard input and error
  // on the null device.
  const BOOL created = ::CreateProcessW(application.c_str(), command.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &started);
  ::CloseHandle(output_write);
  ::CloseHandle(null);
  if (!created) {
    ::CloseHandle(output_read);
    throw std::runtime_error("cannot start the program");
  }
  ::CloseHandle(started.hThread);

  Finished finished;
  char character = 0;
  DWORD count = 0;
  while (::ReadFile(output_read, &character, 1, &count, nullptr) && count == 1) {
    finished.output += character;
    if (character == '\n' && reader == Reader::leaves_after_the_first_line) break;
  }
  ::CloseHandle(output_read);
  if (before_wait) before_wait(finished.output);
  ::WaitForSingleObject(started.hProcess, INFINITE);
  DWORD exit_code = 0;
  ::GetExitCodeProcess(started.hProcess, &exit_code);
  ::CloseHandle(started.hProcess);
  finished.ended_with_code_zero = exit_code == 0;
  finished.how_it_ended = "exit code " + std::to_string(exit_code);
  return finished;
}

}  // namespace velmora::swapwright::testing
