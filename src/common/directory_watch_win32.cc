// The directory watch on Windows: one overlapped ReadDirectoryChangesW over the directory's
// subtree.

#include "common/system_win32.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "common/directory_watch.h"
#include "common/text.h"
#include "common/wait_backend.h"

namespace kiv {

// One overlapped ReadDirectoryChangesW over the directory's subtree, kept pending while the
// watch lives; the system writes into `buffer` until the request completes or is cancelled.
struct DirectoryWatchState {
  Handle dir;
  Handle completed;  // set when the request completes
  OVERLAPPED overlapped{};
  std::vector<DWORD> buffer = std::vector<DWORD>(16 * 1024);  // 64 KiB, DWORD-aligned
  bool pending = false;
  bool lost = false;

  DirectoryWatchState() = default;
  DirectoryWatchState(const DirectoryWatchState&) = delete;
  DirectoryWatchState& operator=(const DirectoryWatchState&) = delete;
  ~DirectoryWatchState() {
    if (!pending) return;
    DWORD got = 0;
    ::CancelIoEx(dir.get(), &overlapped);
    ::GetOverlappedResult(dir.get(), &overlapped, &got, TRUE);
  }

  // Made, renamed and removed entries, and written data; not attributes or times of access, so
  // that readers of the spool do not wake themselves.
  bool arm() {
    overlapped = OVERLAPPED{};
    overlapped.hEvent = completed.get();
    ::ResetEvent(completed.get());
    constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                              FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;
    pending = ::ReadDirectoryChangesW(dir.get(), buffer.data(),
                                      static_cast<DWORD>(buffer.size() * sizeof(DWORD)), TRUE,
                                      kFilter, nullptr, &overlapped, nullptr) != 0;
    return pending;
  }
};

DirectoryWatch::DirectoryWatch(std::unique_ptr<DirectoryWatchState> state)
    : state_(std::move(state)) {}
DirectoryWatch::DirectoryWatch(DirectoryWatch&& other) noexcept = default;
DirectoryWatch& DirectoryWatch::operator=(DirectoryWatch&& other) noexcept = default;
DirectoryWatch::~DirectoryWatch() = default;

namespace {

// Takes the completed request's records into `changes`; false when the request failed (the
// directory was removed: Windows completes it with access denied) or cannot be made again.
bool take_watch_records(DirectoryWatchState& state, std::vector<WatchedChange>& changes) {
  state.pending = false;
  DWORD got = 0;
  if (!::GetOverlappedResult(state.dir.get(), &state.overlapped, &got, FALSE)) {
    if (::GetLastError() != ERROR_NOTIFY_ENUM_DIR) return false;
    got = 0;  // more changed than the buffer held
  }
  if (got == 0) changes.push_back({"", EntryChange::Written});
  // Each record: three DWORDs (offset of the next, action, length of the name in bytes), then
  // the name, not terminated; a record is as long as that, so a short name makes it shorter
  // than the structure.
  constexpr std::size_t kHeader = offsetof(FILE_NOTIFY_INFORMATION, FileName);
  const char* at = reinterpret_cast<const char*>(state.buffer.data());
  const char* const end = at + got;
  while (got > 0 && at + kHeader <= end) {
    DWORD next = 0, action = 0, name_bytes = 0;
    std::memcpy(&next, at + offsetof(FILE_NOTIFY_INFORMATION, NextEntryOffset), sizeof next);
    std::memcpy(&action, at + offsetof(FILE_NOTIFY_INFORMATION, Action), sizeof action);
    std::memcpy(&name_bytes, at + offsetof(FILE_NOTIFY_INFORMATION, FileNameLength),
                sizeof name_bytes);
    if (at + kHeader + name_bytes > end) break;
    std::wstring name(name_bytes / sizeof(wchar_t), L'\0');
    std::memcpy(name.data(), at + kHeader, name.size() * sizeof(wchar_t));
    std::string text = to_utf8(name);
    std::replace(text.begin(), text.end(), '\\', '/');
    EntryChange change = EntryChange::Written;
    if (action == FILE_ACTION_ADDED || action == FILE_ACTION_RENAMED_NEW_NAME) {
      change = EntryChange::Made;
    } else if (action == FILE_ACTION_REMOVED || action == FILE_ACTION_RENAMED_OLD_NAME) {
      change = EntryChange::Removed;
    }
    changes.push_back({std::move(text), change});
    if (next == 0) break;
    at += next;
  }
  return state.arm();
}

}  // namespace

std::optional<DirectoryWatch> watch_directory(const fs::path& dir,
                                              const std::vector<std::string>&) {
  auto state = std::make_unique<DirectoryWatchState>();
  state->dir.reset(::CreateFileW(
      dir.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
  state->completed.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // A file system that takes no change requests (some network shares) refuses the first one.
  if (!state->dir.valid() || !state->completed.valid() || !state->arm()) return std::nullopt;
  return DirectoryWatch(std::move(state));
}

bool watch_reports_subdirectories_surely() {
  return false;
}

std::intptr_t watch_object(DirectoryWatchState& state) {
  return reinterpret_cast<std::intptr_t>(state.completed.get());
}

bool take_changes(DirectoryWatchState& state, std::vector<WatchedChange>& changes) {
  if (!state.lost && ::WaitForSingleObject(state.completed.get(), 0) == WAIT_OBJECT_0 &&
      !take_watch_records(state, changes)) {
    state.lost = true;
  }
  return !state.lost;
}

}  // namespace kiv
