#include "common/watchdog.h"

#include <system_error>

#include "common/fatal.h"

namespace kiv {

Watchdog::Watchdog(std::chrono::milliseconds limit, std::function<void()> on_expiry)
    : on_expiry_(std::move(on_expiry)), thread_([this, limit] { watch(limit); }) {}

Watchdog::~Watchdog() {
  finish();
}

bool Watchdog::finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
  return fired_;
}

void Watchdog::watch(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (cv_.wait_for(lock, limit, [this] { return done_; })) return;
  fired_ = true;
  on_expiry_();
}

void start_watchdog(std::optional<Watchdog>& watchdog, std::chrono::milliseconds limit,
                    std::function<void()> on_expiry, const std::function<void()>& end_child) {
  try {
    watchdog.emplace(limit, std::move(on_expiry));
  } catch (const std::system_error& e) {
    end_child();
    fatal("Failed to start the watchdog thread", e.what());
  }
}

}  // namespace kiv
