// The one CreateProcess setup of the Windows backends.

#include "common/spawn_win32.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace kiv {
namespace {

// Creating a child with inheritable handles must not overlap another such creation in this
// process: each child would inherit the other's pipe ends and keep its pipes open. The handle
// list below prevents that on Windows; for systems that ignore it, the child's handles are made
// inheritable only under this lock, for the one creation that passes them on.
std::mutex& creation_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The attribute list that names the only handles a child may inherit; deleted when it goes.
// The handles' array must outlive it: the list points into it.
class InheritList {
 public:
  InheritList() = default;
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  ~InheritList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }

  // The OS error's text when the list cannot be made.
  std::optional<std::string> make(HANDLE* handles, std::size_t count) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    memory_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(memory_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      return windows_error("InitializeProcThreadAttributeList", ::GetLastError());
    }
    list_ = list;
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                     count * sizeof(HANDLE), nullptr, nullptr)) {
      return windows_error("UpdateProcThreadAttribute", ::GetLastError());
    }
    return std::nullopt;
  }

  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<unsigned char> memory_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

Result<SpawnedProcess, std::string> spawn(const SpawnSetup& setup) {
  // The handle list names each handle once.
  HANDLE inherited[3];
  std::size_t count = 0;
  for (HANDLE handle : {setup.input, setup.output, setup.error}) {
    if (std::find(inherited, inherited + count, handle) == inherited + count) {
      inherited[count++] = handle;
    }
  }
  InheritList list;
  if (auto failed = list.make(inherited, count)) {
    return unexpected("start " + setup.name + ": " + *failed);
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = setup.input;
  startup.StartupInfo.hStdOutput = setup.output;
  startup.StartupInfo.hStdError = setup.error;
  startup.lpAttributeList = list.get();

  const DWORD flags = setup.flags | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  std::wstring command_line = setup.command_line;  // CreateProcessW may write into it
  PROCESS_INFORMATION info{};
  const auto create = [&](DWORD with) {
    return ::CreateProcessW(setup.program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                            with, nullptr, nullptr, &startup.StartupInfo, &info) != 0;
  };
  bool created = true;
  DWORD error = 0;
  {
    std::lock_guard<std::mutex> lock(creation_mutex());
    for (std::size_t i = 0; created && i < count; ++i) {
      created = ::SetHandleInformation(inherited[i], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    if (created) {
      created = create(setup.leave_job ? flags | CREATE_BREAKAWAY_FROM_JOB : flags);
      if (!created && setup.leave_job && ::GetLastError() == ERROR_ACCESS_DENIED) {
        created = create(flags);
      }
    }
    if (!created) error = ::GetLastError();
    // Inheritable no longer, whatever becomes of our copies: a later creation on a system that
    // ignores the handle list must not take them along.
    for (std::size_t i = 0; i < count; ++i) {
      ::SetHandleInformation(inherited[i], HANDLE_FLAG_INHERIT, 0);
    }
  }
  if (!created) return unexpected(windows_error("start " + setup.name, error));
  return SpawnedProcess{Handle(info.hProcess), Handle(info.hThread), info.dwProcessId};
}

}  // namespace kiv
