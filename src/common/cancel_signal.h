#pragma once
// A signal that ends waits in other threads at once, and a wait for it.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace kiv {

// Ends waits in other threads at once. raise() is sticky, thread-safe, callable from any
// thread; move-only RAII (an eventfd on Linux, an Event on Windows). The object must outlive
// every wait that was given it, and a move must not happen while one runs.
class CancelSignal {
 public:
  CancelSignal();
  ~CancelSignal();
  CancelSignal(CancelSignal&& other) noexcept;
  CancelSignal& operator=(CancelSignal&& other) noexcept;
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  void raise();
  bool raised() const { return raised_.load(); }

 private:
  // The waits of the platform layer reach the OS object through it (wait_backend.h).
  friend struct CancelSignalAccess;

  std::atomic<bool> raised_{false};
  // What a wait waits on: the eventfd (Linux) or the Event (Windows); -1 when the OS gave none
  // (out of descriptors), in which case waits look at raised() now and then.
  std::intptr_t handle_ = -1;
};

// Waits until `cancel` (which may be null) is raised or `limit` has passed; whether it was
// raised.
bool wait_for_cancel(const CancelSignal* cancel, std::chrono::milliseconds limit);

}  // namespace kiv
