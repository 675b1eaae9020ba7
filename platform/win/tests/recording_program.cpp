// A stand-in for a program that others start (an installer, VelmoraMount.exe) in the tests. Run
// as <path>, it writes its arguments, each followed by "|", as one line to <path>.arguments (a file
// or a FIFO the test reads) and ends with the exit code written in <path>.exit-code, or 0. On
// Windows it reads its arguments from its UTF-16 command line, writes them as UTF-8, and before it
// ends waits for the named event written in <path>.wait-for, when there is that file.
#include <fstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace {

struct Invocation {
  std::string self;
  std::vector<std::string> arguments;
};

#ifdef _WIN32
std::string utf8(const wchar_t* text) {
  int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string bytes(size > 0 ? static_cast<std::size_t>(size) : 1U, '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes.data(), size, nullptr, nullptr);
  bytes.pop_back();
  return bytes;
}

Invocation invocation(int /*argc*/, char** /*argv*/) {
  Invocation invocation;
  wchar_t self[MAX_PATH * 4] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  invocation.self = utf8(self);
  int count = 0;
  wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  for (int index = 1; index < count; ++index) invocation.arguments.push_back(utf8(arguments[index]));
  ::LocalFree(arguments);
  return invocation;
}

void wait_if_asked(const std::string& self) {
  std::ifstream request(self + ".wait-for");
  std::string event_name;
  if (!std::getline(request, event_name)) return;
  HANDLE event = ::OpenEventA(SYNCHRONIZE, FALSE, event_name.c_str());
  if (event == nullptr) return;
  ::WaitForSingleObject(event, INFINITE);
  ::CloseHandle(event);
}
#else
Invocation invocation(int argc, char** argv) { return {argv[0], std::vector<std::string>(argv + 1, argv + argc)}; }

void wait_if_asked(const std::string& /*self*/) {}
#endif

}  // namespace

int main(int argc, char** argv) {
  const Invocation run = invocation(argc, argv);
  {
    std::ofstream record(run.self + ".arguments", std::ios::binary);
    for (const auto& argument : run.arguments) record << argument << '|';
    record << '\n';
  }
  wait_if_asked(run.self);
  int exit_code = 0;
  std::ifstream chosen(run.self + ".exit-code");
  chosen >> exit_code;
  return exit_code;
}
