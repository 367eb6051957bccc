// The directory watch on Linux: one inotify instance with a watch for the directory and one for
// each subdirectory.

#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/directory_watch.h"
#include "common/system_linux.h"
#include "common/text.h"
#include "common/wait_backend.h"

namespace kiv {

struct DirectoryWatchState {
  struct Watched {
    int descriptor = -1;
    std::string prefix;  // "" for the directory, "<subdirectory>/" for a subdirectory
  };
  Fd inotify;
  std::vector<Watched> watched;
  bool lost = false;
};

namespace {

// Closing an inotify instance that still has watches, or whose watches the kernel has not yet
// let go of, waits for the kernel to free its notification marks: a grace period that took up
// to 24 ms here, paid by whoever waits for the closing program (a waiting inbox, a ring). So the
// watches are removed at once, which only hands their marks to the kernel to free in the
// background, and the instance is closed when the next watch ends, or by the process's exit, by
// which time its marks are gone and closing it costs nothing.
void let_go(DirectoryWatchState& state) {
  if (state.inotify.get() < 0) return;
  for (const auto& w : state.watched) (void)::inotify_rm_watch(state.inotify.get(), w.descriptor);
  static std::mutex mutex;
  static Fd parked;
  const std::lock_guard lock(mutex);
  parked.reset(state.inotify.release());
}

}  // namespace

DirectoryWatch::DirectoryWatch(std::unique_ptr<DirectoryWatchState> state)
    : state_(std::move(state)) {}
DirectoryWatch::DirectoryWatch(DirectoryWatch&& other) noexcept = default;
DirectoryWatch& DirectoryWatch::operator=(DirectoryWatch&& other) noexcept {
  if (this != &other) {
    if (state_) let_go(*state_);
    state_ = std::move(other.state_);
  }
  return *this;
}
DirectoryWatch::~DirectoryWatch() {
  if (state_) let_go(*state_);
}

namespace {

// What each watch reports: entries made, written, closed after writing, touched and removed,
// and the end of the directory itself. Opening and reading are left out: readers of the spool
// would otherwise wake themselves.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                                     IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_ONLYDIR;

// File systems whose changes made elsewhere (another machine, or Windows under WSL's 9p) no
// local inotify watch reports.
bool is_network_file_system(const std::filesystem::path& dir) {
  struct statfs info;
  if (::statfs(dir.c_str(), &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x01021997:  // 9p
    case 0x5346414F:  // AFS
      return true;
    default:
      return false;
  }
}

// Reads what the watch holds now into `changes`, without waiting.
void read_watch_events(DirectoryWatchState& state, std::vector<WatchedChange>& changes) {
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(state.inotify.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) state.lost = true;
      return;
    }
    for (ssize_t at = 0; at < n;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const std::string_view raw_name(event.len > 0 ? buffer + at + sizeof event : "");
      at += static_cast<ssize_t>(sizeof event + event.len);
      if (event.mask & IN_Q_OVERFLOW) {
        changes.push_back({"", EntryChange::Written});
        continue;
      }
      if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
        state.lost = true;
        continue;
      }
      const int descriptor = event.wd;
      const auto watched = std::find_if(state.watched.begin(), state.watched.end(),
                                        [&](const auto& w) { return w.descriptor == descriptor; });
      if (watched == state.watched.end() || raw_name.empty()) continue;
      WatchedChange change{watched->prefix + lossy_utf8(raw_name), EntryChange::Written};
      if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
        change.change = EntryChange::Made;
      } else if (event.mask & (IN_DELETE | IN_MOVED_FROM)) {
        change.change = EntryChange::Removed;
      } else if (event.mask & (IN_CLOSE_WRITE | IN_ATTRIB)) {
        change.change = EntryChange::Closed;
      }
      changes.push_back(std::move(change));
    }
  }
}

}  // namespace

std::optional<DirectoryWatch> watch_directory(const std::filesystem::path& dir,
                                              const std::vector<std::string>& subdirectories) {
  if (is_network_file_system(dir)) return std::nullopt;
  auto state = std::make_unique<DirectoryWatchState>();
  state->inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (state->inotify.get() < 0) return std::nullopt;
  const int own = ::inotify_add_watch(state->inotify.get(), dir.c_str(), kWatchMask);
  if (own < 0) return std::nullopt;
  state->watched.push_back({own, ""});
  for (const std::string& name : subdirectories) {
    const int sub =
        ::inotify_add_watch(state->inotify.get(), (dir / utf8_path(name)).c_str(), kWatchMask);
    // A subdirectory that is not there (yet) is seen being made in the directory.
    if (sub < 0 && (errno == ENOENT || errno == ENOTDIR)) continue;
    if (sub < 0) return std::nullopt;
    state->watched.push_back({sub, name + "/"});
  }
  return DirectoryWatch(std::move(state));
}

bool watch_reports_subdirectories_surely() {
  return true;
}

std::intptr_t watch_object(DirectoryWatchState& state) {
  return state.inotify.get();
}

bool take_changes(DirectoryWatchState& state, std::vector<WatchedChange>& changes) {
  if (!state.lost) read_watch_events(state, changes);
  return !state.lost;
}

}  // namespace kiv
