// The standard streams on Linux: descriptors 0, 1 and 2, bytes as they are.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "common/standard_streams.h"
#include "common/system_linux.h"

namespace kiv {

void prepare_standard_streams() {}

std::vector<std::string> program_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

bool stdout_is_terminal() {
  return ::isatty(STDOUT_FILENO) == 1;
}

StreamWrite write_standard_stream(StandardStream stream, std::string_view bytes) {
  const int fd = stream == StandardStream::Output ? STDOUT_FILENO : STDERR_FILENO;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return StreamWrite::Failed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A descriptor that another process shares and made non-blocking: wait as a blocking one
      // would. A reader that goes meanwhile shows as an error, and the write then says EPIPE.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return StreamWrite::Failed;
      continue;
    }
    // A pipe or socket whose reader has closed it.
    return errno == EPIPE || errno == ECONNRESET ? StreamWrite::Gone : StreamWrite::Failed;
  }
  return StreamWrite::Written;
}

Result<std::size_t, std::string> read_standard_input(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A descriptor that another process shares and made non-blocking: wait as a blocking one
      // would.
      pollfd p{STDIN_FILENO, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR)
        return unexpected(posix_error("cannot read standard input", errno));
      continue;
    }
    return unexpected(posix_error("cannot read standard input", errno));
  }
}

void ignore_broken_pipes() {
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace kiv
