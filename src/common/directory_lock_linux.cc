// The directory lock on Linux: flock() on the open directory.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "common/directory_lock.h"
#include "common/system_linux.h"
#include "common/text.h"

namespace kiv {

DirectoryLock::~DirectoryLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// flock() rather than fcntl(): a flock lock belongs to this open directory, while this process
// would lose an fcntl lock whenever it closed any other descriptor of the directory (a listing).
Result<std::optional<DirectoryLock>, std::string> try_lock_directory(
    const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return unexpected(posix_error("open " + path_text(dir), errno));
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<DirectoryLock>();
    return unexpected(posix_error("flock " + path_text(dir), errno));
  }
  return std::optional<DirectoryLock>(DirectoryLock(fd.release()));
}

}  // namespace kiv
