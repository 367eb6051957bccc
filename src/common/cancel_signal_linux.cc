// The cancel signal on Linux: an eventfd that, once written, stays readable.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "common/cancel_signal.h"
#include "common/wait_backend.h"

namespace kiv {

CancelSignal::CancelSignal() : handle_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CancelSignal::~CancelSignal() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

CancelSignal::CancelSignal(CancelSignal&& other) noexcept
    : raised_(other.raised_.load()), handle_(other.handle_) {
  other.handle_ = -1;
}

CancelSignal& CancelSignal::operator=(CancelSignal&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    raised_.store(other.raised_.load());
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

void CancelSignal::raise() {
  raised_.store(true);
  if (handle_ < 0) return;
  // The counter is never read, so the descriptor stays readable: every wait, now or later, ends.
  const std::uint64_t one = 1;
  while (::write(static_cast<int>(handle_), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void wait_for_objects(std::intptr_t watch, std::intptr_t cancel, std::chrono::milliseconds step) {
  pollfd fds[2];
  nfds_t count = 0;
  for (const std::intptr_t object : {watch, cancel}) {
    if (object != kNoObject) fds[count++] = {static_cast<int>(object), POLLIN, 0};
  }
  // A day at most at a time: the caller waits on for what is left.
  ::poll(fds, count, static_cast<int>(std::clamp<std::int64_t>(step.count(), 0, 24 * 3600 * 1000)));
}

}  // namespace kiv
