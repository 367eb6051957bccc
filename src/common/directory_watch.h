#pragma once
// Watching a directory and some of its subdirectories for entries made, written, closed and
// removed.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/cancel_signal.h"

namespace kiv {

// What happened to an entry of a watched directory.
enum class EntryChange {
  Made,     // created, or renamed into the directory
  Written,  // its data written (on Windows also its size or time of last write changed)
  Closed,   // closed after it was open for writing, or its attributes changed (never on Windows,
            // which reports these as Written)
  Removed,  // removed, or renamed out of the directory
};

struct WatchedChange {
  // The entry's name in the watched directory as UTF-8 (anything not valid Unicode as U+FFFD),
  // or "<subdirectory>/<name>" for an entry of a watched subdirectory. Empty when the system
  // lost count of what changed (its queue overflowed): anything may have.
  std::string name;
  EntryChange change = EntryChange::Made;
};

enum class WatchEnd {
  Changed,    // something changed: see `changes`
  Lost,       // the watched directory (or a subdirectory) was removed, renamed or replaced, or
              // the watch failed: watch again; `changes` holds what came before
  TimedOut,   // the limit passed
  Cancelled,  // the cancel signal was raised
};

struct WatchWake {
  WatchEnd end = WatchEnd::TimedOut;
  std::vector<WatchedChange> changes;
};

// What the backend keeps of a watch.
struct DirectoryWatchState;

// A watch on a directory and some of its subdirectories for entries made, written, closed and
// removed; it stops watching when it goes out of scope. Move-only.
//
// Linux watches each directory with inotify; the instance of a watch that ended is closed only
// when the next one ends, or at exit, since closing it at once would wait for the kernel to free
// its watches. Windows watches the directory and everything
// below it with one handle (ReadDirectoryChangesW over its subtree), opened to share deletion,
// and never holds a handle on a subdirectory: an open subdirectory would keep the directory
// from being removed (a removal only marks it, and its parent stays not empty). The directory
// itself can be removed while watched, but lingers, marked for deletion, until the watch is
// closed (Windows then fails the watch, reported as Lost; Wine says nothing): close a watch as
// soon as a wait reports it Lost, or the removal of entries that go only with the directory.
// Whether the watch follows renames of the directory itself differs: Linux reports them as
// Lost, Windows not at all.
class DirectoryWatch {
 public:
  DirectoryWatch(DirectoryWatch&& other) noexcept;
  DirectoryWatch& operator=(DirectoryWatch&& other) noexcept;
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;
  ~DirectoryWatch();

 private:
  explicit DirectoryWatch(std::unique_ptr<DirectoryWatchState> state);
  friend std::optional<DirectoryWatch> watch_directory(
      const std::filesystem::path& dir, const std::vector<std::string>& subdirectories);
  friend WatchWake wait_for_changes(DirectoryWatch& watch, const CancelSignal* cancel,
                                    std::chrono::milliseconds limit);

  std::unique_ptr<DirectoryWatchState> state_;
};

// Starts watching `dir` and those of `subdirectories` (names of directories directly in it)
// that exist now. None when the system offers no notification for it: no inotify (or no watch
// left of the user's allowance), a network file system (whose changes made by other machines
// no local notification sees), a directory that cannot be opened.
std::optional<DirectoryWatch> watch_directory(const std::filesystem::path& dir,
                                              const std::vector<std::string>& subdirectories);

// Whether a watch reports changes in the subdirectories it was given as surely as those in the
// directory itself. True where each has a watch of its own (Linux). Not on Windows, where they
// come through the directory's own handle and Wine reports nothing for a subdirectory that
// existed before the watch: a caller there looks at them itself now and then.
bool watch_reports_subdirectories_surely();

// Waits until the watch reports changes, `cancel` (may be null) is raised or `limit` has passed,
// and returns every change the watch holds by then. A watch that reported Lost reports nothing
// more.
WatchWake wait_for_changes(DirectoryWatch& watch, const CancelSignal* cancel,
                           std::chrono::milliseconds limit);

}  // namespace kiv
