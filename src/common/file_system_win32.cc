// The file system on Windows: files created, renamed and claimed through handles; access lists
// are the profile's own.

#include "common/system_win32.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/file_system.h"
#include "common/text.h"

namespace kiv {

Result<void, std::string> write_new_file(const fs::path& path, std::string_view content,
                                         FileSync sync) {
  // CREATE_NEW fails on any existing entry, a link included, so nothing is written through one.
  Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    return unexpected(windows_error("CreateFile " + path_text(path), ::GetLastError()));
  }
  const auto fail = [&](const char* call) -> Result<void, std::string> {
    const DWORD error = ::GetLastError();
    file.reset();
    ::DeleteFileW(path.c_str());
    return unexpected(windows_error(call + (" " + path_text(path)), error));
  };
  while (!content.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1 << 20));
    DWORD written = 0;
    if (!::WriteFile(file.get(), content.data(), chunk, &written, nullptr))
      return fail("WriteFile");
    content.remove_prefix(written);
  }
  if (sync == FileSync::Durable && !::FlushFileBuffers(file.get())) {
    return fail("FlushFileBuffers");
  }
  if (!::CloseHandle(file.release())) return fail("CloseHandle");
  return {};
}

Result<void, std::string> rename_replacing(const fs::path& from, const fs::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return unexpected(windows_error("MoveFileEx " + path_text(from), ::GetLastError()));
  }
  return {};
}

Result<void, std::string> claim_file(const fs::path& from, const fs::path& to) {
  // MoveFileEx opens the file and renames what it opened, so two claimers that both opened it
  // before either renamed would both succeed (the second moving the first one's claim). An open
  // that shares nothing lets only one claimer at a time hold the file, and it renames by that
  // handle; the others fail to open it, and later find its name gone.
  const Handle file(::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid())
    return unexpected(windows_error("CreateFile " + path_text(from), ::GetLastError()));
  const std::wstring target = fs::absolute(to).wstring();
  const DWORD name_bytes = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = name_bytes;
  std::memcpy(info->FileName, target.data(), name_bytes);
  if (!::SetFileInformationByHandle(file.get(), FileRenameInfo, info,
                                    static_cast<DWORD>(buffer.size()))) {
    return unexpected(windows_error("rename " + path_text(from), ::GetLastError()));
  }
  return {};
}

Result<void, std::string> sync_directory(const fs::path&) {
  return {};
}

// A new entry takes the access list its directory passes on: under LOCALAPPDATA, the user's own.
void restrict_new_files_to_owner() {}

EntryOwner entry_owner(const fs::path& path) {
  std::error_code ec;
  return EntryOwner{fs::exists(path, ec) ? EntryTrust::Trusted : EntryTrust::Missing, 0, 0};
}

void give_new_files_the_users_modes() {}

OsErrorKind os_error_kind(int os_error) {
  constexpr int kQuotaExceeded = 1295;  // ERROR_DISK_QUOTA_EXCEEDED, which mingw-w64 lacks
  switch (os_error) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return OsErrorKind::DiskFull;
    case kQuotaExceeded:
      return OsErrorKind::QuotaExceeded;
    case ERROR_ACCESS_DENIED:
      return OsErrorKind::PermissionDenied;
    default:
      return OsErrorKind::Other;
  }
}

}  // namespace kiv
