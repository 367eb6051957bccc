// The cancel signal on Windows: a manual-reset Event that nobody resets.

#include "common/system_win32.h"

#include <algorithm>

#include "common/cancel_signal.h"
#include "common/wait_backend.h"

namespace kiv {
namespace {

HANDLE event_of(const CancelSignal& cancel) {
  return reinterpret_cast<HANDLE>(CancelSignalAccess::object(cancel));
}

}  // namespace

// A manual-reset Event that nobody resets: once set, it stays set.
CancelSignal::CancelSignal() {
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event != nullptr) handle_ = reinterpret_cast<std::intptr_t>(event);
}

CancelSignal::~CancelSignal() {
  if (handle_ != -1) ::CloseHandle(event_of(*this));
}

CancelSignal::CancelSignal(CancelSignal&& other) noexcept
    : raised_(other.raised_.load()), handle_(other.handle_) {
  other.handle_ = -1;
}

CancelSignal& CancelSignal::operator=(CancelSignal&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) ::CloseHandle(event_of(*this));
    raised_.store(other.raised_.load());
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

void CancelSignal::raise() {
  raised_.store(true);
  if (handle_ != -1) ::SetEvent(event_of(*this));
}

void wait_for_objects(std::intptr_t watch, std::intptr_t cancel, std::chrono::milliseconds step) {
  HANDLE objects[2];
  DWORD count = 0;
  for (const std::intptr_t object : {watch, cancel}) {
    if (object != kNoObject) objects[count++] = reinterpret_cast<HANDLE>(object);
  }
  // A day at most at a time: the caller waits on for what is left.
  const auto timeout =
      static_cast<DWORD>(std::clamp<std::int64_t>(step.count(), 0, 24 * 3600 * 1000));
  if (count == 0) {
    ::Sleep(timeout);
  } else {
    ::WaitForMultipleObjects(count, objects, FALSE, timeout);
  }
}

}  // namespace kiv
