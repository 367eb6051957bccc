#pragma once
// The watchdog of a child run: a thread that waits for the run to finish and, when `limit`
// passes first, calls `on_expiry` once (the Windows backend passes the kill of its child; the
// Linux one waits for its child and the limit in one poll and needs no thread). The thread
// lives only from construction to finish().

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace kiv {

class Watchdog {
 public:
  // Starts the thread. Throws std::system_error when it cannot be started: the caller must then
  // keep its limit some other way (or end the child).
  Watchdog(std::chrono::milliseconds limit, std::function<void()> on_expiry);
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog();

  // Signals completion and waits for the thread to end; true when the limit had passed, in which
  // case `on_expiry` has run to its end. Whatever `on_expiry` acts on must stay valid until then.
  bool finish();

 private:
  void watch(std::chrono::milliseconds limit);

  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;  // written by the thread, read after it was joined
  std::function<void()> on_expiry_;
  std::thread thread_;  // last: it starts once everything above is in place
};

// Starts the watchdog of a child run in `watchdog`. When its thread cannot start, the limit
// cannot be kept: `end_child` runs (so that no child is left behind) and FatalError "Failed to
// start the watchdog thread" is raised.
void start_watchdog(std::optional<Watchdog>& watchdog, std::chrono::milliseconds limit,
                    std::function<void()> on_expiry, const std::function<void()>& end_child);

}  // namespace kiv
