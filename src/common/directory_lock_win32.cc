// The directory lock on Windows: a named mutex for the directory's path.

#include "common/system_win32.h"

#include <cwchar>

#include "common/directory_lock.h"
#include "common/text.h"

namespace kiv {

DirectoryLock::~DirectoryLock() {
  if (handle_ == -1) return;
  const auto mutex = reinterpret_cast<HANDLE>(handle_);
  ::ReleaseMutex(mutex);
  ::CloseHandle(mutex);
}

// A named mutex, as a directory cannot be locked on Windows without keeping others from opening
// it. The name stands for the directory's absolute path (file names are case-insensitive here);
// a process that ends, however it ends, lets go of it.
Result<std::optional<DirectoryLock>, std::string> try_lock_directory(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return unexpected("no directory " + path_text(dir));
  const fs::path absolute = fs::absolute(dir, ec);
  std::wstring key = (ec ? dir : absolute).lexically_normal().wstring();
  ::CharUpperBuffW(key.data(), static_cast<DWORD>(key.size()));
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const wchar_t c : key) {
    hash ^= static_cast<std::uint16_t>(c);
    hash *= 1099511628211ull;
  }
  wchar_t name[64];
  std::swprintf(name, 64, L"Local\\kiv-directory-lock-%016llx",
                static_cast<unsigned long long>(hash));
  const HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name);
  if (mutex == nullptr) return unexpected(windows_error("CreateMutexW", ::GetLastError()));
  const DWORD waited = ::WaitForSingleObject(mutex, 0);
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
    return std::optional<DirectoryLock>(DirectoryLock(reinterpret_cast<std::intptr_t>(mutex)));
  }
  const DWORD error = ::GetLastError();
  ::CloseHandle(mutex);
  if (waited == WAIT_TIMEOUT) return std::optional<DirectoryLock>();
  return unexpected(windows_error("WaitForSingleObject", error));
}

}  // namespace kiv
