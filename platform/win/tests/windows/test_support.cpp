#include "test_support.hpp"

#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "velmora/win/paths.hpp"
#include "velmora/win/random.hpp"

namespace velmora::win::testing {
namespace {

// The longest wait for a folder change before the file is looked at again anyway.
constexpr DWORD change_recheck_milliseconds = 100;
// Wine keeps an ended process's id open to OpenProcess for about half a second after its end;
// nothing signals when it lets go, so it is asked again at this pace.
constexpr DWORD process_release_recheck_milliseconds = 20;
constexpr std::chrono::seconds process_release_limit{10};

std::wstring wide(const std::string& text) {
  int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring converted(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), converted.data(), size);
  return converted;
}

std::string utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

// A pipe whose one end a child inherits as a standard stream, the other staying here.
struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
};

Pipe inheritable_pipe(bool child_reads) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Pipe pipe;
  if (!::CreatePipe(&pipe.read, &pipe.write, &inheritable, 0)) throw std::runtime_error("cannot create a pipe");
  // Only the child's end is inherited.
  ::SetHandleInformation(child_reads ? pipe.write : pipe.read, HANDLE_FLAG_INHERIT, 0);
  return pipe;
}

// Starts the test child with these arguments; input and output become its standard streams
// when given (the null device otherwise).
HANDLE start_child(const std::wstring& arguments, HANDLE input, HANDLE output) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE null = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                              OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input != nullptr ? input : null;
  startup.hStdOutput = output != nullptr ? output : null;
  startup.hStdError = null;
  std::wstring program = wide(VELMORA_WIN_TEST_CHILD);
  std::wstring command = L"\"" + program + L"\" " + arguments;
  PROCESS_INFORMATION started{};
  BOOL created = ::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                  nullptr, &startup, &started);
  ::CloseHandle(null);
  if (!created) throw std::runtime_error("cannot start the test child");
  ::CloseHandle(started.hThread);
  return started.hProcess;
}

void end_and_close(void*& process, void*& release) {
  if (release != nullptr) ::CloseHandle(std::exchange(release, nullptr));
  if (process != nullptr) {
    ::WaitForSingleObject(process, INFINITE);
    ::CloseHandle(std::exchange(process, nullptr));
  }
}

std::optional<std::string> first_line_of(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream bytes;
  bytes << file.rdbuf();
  const std::string text = bytes.str();
  const auto end = text.find('\n');
  if (end == std::string::npos) return std::nullopt;
  return text.substr(0, end);
}

}  // namespace

TemporaryFolder::TemporaryFolder(const std::filesystem::path& parent) {
  host_ = parent / ("velmora-win-" + new_uuid_v4());
  std::filesystem::create_directories(host_);
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(host_, ignored);
}

std::string TemporaryFolder::windows(const std::string& name) const {
  const std::string folder = utf8(host_);
  return name.empty() ? folder : join_path(folder, name);
}

ScopedVariable::ScopedVariable(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  std::wstring wide_name = wide(name_);
  DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size > 0) {
    std::wstring previous(size, L'\0');
    previous.resize(::GetEnvironmentVariableW(wide_name.c_str(), previous.data(), size));
    previous_ = utf8(std::filesystem::path(previous));
  }
  ::SetEnvironmentVariableW(wide_name.c_str(), value ? wide(*value).c_str() : nullptr);
}

ScopedVariable::~ScopedVariable() {
  ::SetEnvironmentVariableW(wide(name_).c_str(), previous_ ? wide(*previous_).c_str() : nullptr);
}

LineFifo::LineFifo(std::filesystem::path path) : path_(std::move(path)) {
  std::filesystem::remove(path_);
  HANDLE changes = ::FindFirstChangeNotificationW(
      path_.parent_path().c_str(), FALSE,
      FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE);
  if (changes == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot watch the folder");
  folder_changes_ = changes;
}

LineFifo::~LineFifo() {
  ::FindCloseChangeNotification(folder_changes_);
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

std::optional<std::string> LineFifo::read_line(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (auto line = first_line_of(path_)) return line;
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) return std::nullopt;
    const auto wait = static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(remaining.count(),
                                                                                   change_recheck_milliseconds));
    if (::WaitForSingleObject(folder_changes_, wait) == WAIT_OBJECT_0) ::FindNextChangeNotification(folder_changes_);
  }
}

WaitingProcess::WaitingProcess() {
  Pipe input = inheritable_pipe(true);
  try {
    process_ = start_child(L"wait", input.read, nullptr);
  } catch (...) {
    ::CloseHandle(input.read);
    ::CloseHandle(input.write);
    throw;
  }
  ::CloseHandle(input.read);
  release_ = input.write;
  process_id_ = static_cast<int>(::GetProcessId(process_));
}

WaitingProcess::~WaitingProcess() { end_and_close(process_, release_); }

void WaitingProcess::let_go() {
  if (release_ != nullptr) ::CloseHandle(std::exchange(release_, nullptr));
}

ExclusiveHolder::ExclusiveHolder(const std::string& file) {
  Pipe input = inheritable_pipe(true);
  Pipe answer = inheritable_pipe(false);
  try {
    process_ = start_child(L"hold \"" + wide(file) + L"\"", input.read, answer.write);
  } catch (...) {
    for (HANDLE handle : {input.read, input.write, answer.read, answer.write}) ::CloseHandle(handle);
    throw;
  }
  ::CloseHandle(input.read);
  ::CloseHandle(answer.write);
  release_ = input.write;
  char signal = 0;
  DWORD count = 0;
  const BOOL read = ::ReadFile(answer.read, &signal, 1, &count, nullptr);
  ::CloseHandle(answer.read);
  if (!read || count != 1 || signal != 'y') {
    let_go();
    throw std::runtime_error("the holder could not open the file exclusively");
  }
}

ExclusiveHolder::~ExclusiveHolder() { let_go(); }

void ExclusiveHolder::let_go() { end_and_close(process_, release_); }

std::uint32_t move_in_another_process(const std::string& from, const std::string& to) {
  HANDLE process = start_child(L"move \"" + wide(from) + L"\" \"" + wide(to) + L"\"", nullptr, nullptr);
  ::WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  const BOOL answered = ::GetExitCodeProcess(process, &code);
  ::CloseHandle(process);
  if (!answered) throw std::runtime_error("cannot read the test child's exit code");
  return code;
}

std::uint32_t ended_process_id() {
  HANDLE process = start_child(L"exit", nullptr, nullptr);
  ::WaitForSingleObject(process, INFINITE);
  const DWORD id = ::GetProcessId(process);
  ::CloseHandle(process);
  const auto deadline = std::chrono::steady_clock::now() + process_release_limit;
  while (HANDLE still_open = ::OpenProcess(SYNCHRONIZE, FALSE, id)) {
    ::CloseHandle(still_open);
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the ended process is still there");
    ::Sleep(process_release_recheck_milliseconds);
  }
  return id;
}

bool make_folder_link(const std::filesystem::path& link, const std::filesystem::path& target) {
  return make_junction(link, target);
}

bool running_under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool make_junction(const std::filesystem::path& link, const std::filesystem::path& target) {
  std::filesystem::create_directory(link);
  HANDLE folder = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (folder == INVALID_HANDLE_VALUE) {
    std::filesystem::remove(link);
    return false;
  }
  // The mount-point reparse data: the target in the system's own form, then as it is shown.
  const std::wstring substitute = L"\\??\\" + target.wstring();
  const std::wstring shown = target.wstring();
  const auto substitute_bytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  const auto shown_bytes = static_cast<WORD>(shown.size() * sizeof(wchar_t));
  constexpr std::size_t header_size = 8;        // tag, data length, reserved
  constexpr std::size_t name_offsets_size = 8;  // the two names' offsets and lengths
  const std::size_t names_size = substitute_bytes + sizeof(wchar_t) + shown_bytes + sizeof(wchar_t);
  std::vector<std::uint8_t> buffer(header_size + name_offsets_size + names_size, 0);
  const auto put = [&](std::size_t offset, auto value) { std::memcpy(buffer.data() + offset, &value, sizeof value); };
  put(0, static_cast<DWORD>(IO_REPARSE_TAG_MOUNT_POINT));
  put(4, static_cast<WORD>(name_offsets_size + names_size));
  put(8, static_cast<WORD>(0));
  put(10, substitute_bytes);
  put(12, static_cast<WORD>(substitute_bytes + sizeof(wchar_t)));
  put(14, shown_bytes);
  std::memcpy(buffer.data() + 16, substitute.data(), substitute_bytes);
  std::memcpy(buffer.data() + 16 + substitute_bytes + sizeof(wchar_t), shown.data(), shown_bytes);
  DWORD returned = 0;
  const BOOL set = ::DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                                     nullptr, 0, &returned, nullptr);
  ::CloseHandle(folder);
  if (!set) std::filesystem::remove(link);
  return set != FALSE;
}

}  // namespace velmora::win::testing
