#include "velmora/win/processes.hpp"

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <vector>

#include "com_apartment.hpp"
#include "command_line.hpp"
#include "system_error.hpp"
#include "wide_text.hpp"

namespace velmora::win {
namespace {

constexpr DWORD longest_finite_wait = INFINITE - 1;

// The null device, opened so that a child may inherit it as its standard streams.
Result<OwnedHandle> open_null_device() {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  OwnedHandle null(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!null.valid()) return std::unexpected(last_error());
  return null;
}

// A thread-attribute list that lets a child inherit exactly the given handles and no other.
class InheritedHandles {
 public:
  static Result<InheritedHandles> of(std::vector<HANDLE> handles) {
    InheritedHandles list(std::move(handles));
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    list.storage_.resize(size);
    auto* attributes = list.attributes();
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return std::unexpected(last_error());
    list.initialised_ = true;
    if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list.handles_.data(),
                                     list.handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return std::unexpected(last_error());
    }
    return list;
  }
  InheritedHandles(InheritedHandles&& other) noexcept
      : handles_(std::move(other.handles_)), storage_(std::move(other.storage_)),
        initialised_(std::exchange(other.initialised_, false)) {}
  InheritedHandles& operator=(InheritedHandles&&) = delete;
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;
  ~InheritedHandles() {
    if (initialised_) ::DeleteProcThreadAttributeList(attributes());
  }

  LPPROC_THREAD_ATTRIBUTE_LIST attributes() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  std::vector<HANDLE> handles_;
  std::vector<std::uint8_t> storage_;
  bool initialised_ = false;
};

}  // namespace

// Builds the process types, whose constructors are private.
struct ChildStarter {
  static ChildProcess make(OwnedHandle process) { return ChildProcess(std::move(process)); }
};
struct ProcessOpener {
  static ProcessWatch make(OwnedHandle process) { return ProcessWatch(std::move(process)); }
};

Result<void> start_detached(std::string_view program, const std::vector<std::string>& arguments) {
  auto application = wide_text(program);
  if (!application) return std::unexpected(application.error());
  if (std::ranges::any_of(arguments, [](const std::string& argument) { return argument.contains('\0'); })) {
    return std::unexpected(Error{error_code::invalid_parameter});
  }
  auto command = wide_text(join_command_line(program, arguments));
  if (!command) return std::unexpected(command.error());
  auto null = open_null_device();
  if (!null) return std::unexpected(null.error());
  auto inherited = InheritedHandles::of({null->get()});
  if (!inherited) return std::unexpected(inherited.error());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null->get();
  startup.StartupInfo.hStdOutput = null->get();
  startup.StartupInfo.hStdError = null->get();
  startup.lpAttributeList = inherited->attributes();
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(application->c_str(), command->data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        &startup.StartupInfo, &started)) {
    return std::unexpected(last_error());
  }
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  return {};
}

Result<ChildProcess> start_runas(std::string_view program, std::string_view parameters) {
  auto file = wide_text(program);
  if (!file) return std::unexpected(file.error());
  auto wide_parameters = wide_text(parameters);
  if (!wide_parameters) return std::unexpected(wide_parameters.error());
  ComApartment apartment;
  SHELLEXECUTEINFOW request{};
  request.cbSize = sizeof request;
  // NOASYNC: the call returns once the start is done; NOCLOSEPROCESS: with the process handle.
  request.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
  request.lpVerb = L"runas";
  request.lpFile = file->c_str();
  request.lpParameters = wide_parameters->c_str();
  request.nShow = SW_HIDE;
  if (!::ShellExecuteExW(&request)) return std::unexpected(last_error());
  return ChildStarter::make(OwnedHandle(request.hProcess));
}

ChildProcess::ChildProcess(OwnedHandle process) : process_(std::move(process)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept = default;

ChildProcess::~ChildProcess() = default;

Result<std::uint32_t> ChildProcess::wait() {
  OwnedHandle process = std::move(process_);
  if (!process.valid()) return std::unexpected(Error{error_code::invalid_parameter});
  if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) return std::unexpected(last_error());
  DWORD exit_code = 0;
  if (!::GetExitCodeProcess(process.get(), &exit_code)) return std::unexpected(last_error());
  return static_cast<std::uint32_t>(exit_code);
}

Result<bool> ProcessWatch::wait_for_exit(std::chrono::milliseconds limit) {
  const auto milliseconds = std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, longest_finite_wait);
  switch (::WaitForSingleObject(descriptor_.get(), static_cast<DWORD>(milliseconds))) {
    case WAIT_OBJECT_0:
      return true;
    case WAIT_TIMEOUT:
      return false;
    default:
      return std::unexpected(last_error());
  }
}

Result<ProcessWatch> open_process_for_wait(std::uint32_t process_id) {
  // A process id that names no process fails with invalid_parameter (87).
  OwnedHandle process(::OpenProcess(SYNCHRONIZE, FALSE, process_id));
  if (!process.valid()) return std::unexpected(last_error());
  return ProcessOpener::make(std::move(process));
}

bool is_elevated() { return ::IsUserAnAdmin() != FALSE; }

std::uint32_t current_process_id() { return ::GetCurrentProcessId(); }

}  // namespace velmora::win
