// A process the Windows tests start to stand in for another program:
//   wait         runs until its standard input ends;
//   hold <file>  opens the file with no sharing (creating it when missing), writes "y" (or "n"
//                when it could not) to its standard output, and holds it until its standard
//                input ends;
//   move <from> <to>
//                moves from to to (MoveFileExW) and ends with the error code, 0 on success;
//   exit         ends at once.
#include <windows.h>

#include <string_view>

namespace {

void wait_for_end_of_input() {
  char ignored = 0;
  DWORD count = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &ignored, 1, &count, nullptr) && count > 0) {
  }
}

int hold(const wchar_t* file) {
  HANDLE held = ::CreateFileW(file, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
  const char answer = held == INVALID_HANDLE_VALUE ? 'n' : 'y';
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), &answer, 1, &written, nullptr);
  wait_for_end_of_input();
  if (held != INVALID_HANDLE_VALUE) ::CloseHandle(held);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring_view mode = argc > 1 ? argv[1] : L"";
  if (mode == L"wait") {
    wait_for_end_of_input();
    return 0;
  }
  if (mode == L"hold" && argc > 2) return hold(argv[2]);
  if (mode == L"move" && argc > 3) return ::MoveFileExW(argv[2], argv[3], 0) ? 0 : static_cast<int>(::GetLastError());
  if (mode == L"exit") return 0;
  return 2;
}
