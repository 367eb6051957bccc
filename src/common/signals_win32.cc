// Signals on Windows: the console's events held and let through, and a named event per process
// for a request to leave.

#include "common/system_win32.h"

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <utility>

#include "common/signals.h"

namespace kiv {
namespace {

std::mutex& console_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void()>& console_close_handler() {
  static std::function<void()> handler;
  return handler;
}

// The console's events while they are held, and those that came meanwhile.
struct HeldConsoleEvents {
  std::mutex mutex;
  std::condition_variable let_through;
  bool held = false;
  bool interrupt = false;  // Ctrl-C came
  bool brk = false;        // Ctrl-Break came
};

HeldConsoleEvents& held_console_events() {
  static HeldConsoleEvents events;
  return events;
}

// Runs on a thread the OS starts for the event; the process ends once this returns.
BOOL WINAPI on_console_event(DWORD event) {
  {
    HeldConsoleEvents& held = held_console_events();
    std::unique_lock<std::mutex> lock(held.mutex);
    if (held.held) {
      if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        (event == CTRL_C_EVENT ? held.interrupt : held.brk) = true;
        return TRUE;  // handled: raised as its signal once let through
      }
      // A closing console waits for the handler that let_termination_signals_through() leaves
      // in place; the OS ends the process a few seconds after the event in any case.
      held.let_through.wait(lock, [&] { return !held.held; });
    }
  }
  if (event != CTRL_CLOSE_EVENT && event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT) {
    return FALSE;  // Ctrl-C and Ctrl-Break go on to the C runtime's signals
  }
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> lock(console_mutex());
    handler = console_close_handler();
  }
  if (!handler) return FALSE;
  handler();
  return TRUE;
}

// The leave event of a process: named by its pid, in the session's own namespace, so that only
// processes of this logon session reach it.
std::wstring leave_event_name(std::uint32_t pid) {
  return L"Local\\kiv-leave-" + std::to_wstring(pid);
}

// What on_leave_request waits with: the named event, one that ends the wait, and the thread.
struct LeaveListener {
  HANDLE request = nullptr;
  HANDLE done = nullptr;
  std::thread thread;
};

std::mutex& leave_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Never destroyed: a thread still waiting at exit must not end the process.
LeaveListener& leave_listener() {
  static auto* listener = new LeaveListener;
  return *listener;
}

// Adds the console handler once: added twice, it would run twice for one event.
void watch_console_events() {
  static std::once_flag added;
  std::call_once(added, [] { ::SetConsoleCtrlHandler(on_console_event, TRUE); });
}

}  // namespace

std::vector<int> termination_signals() {
  return {SIGINT, SIGTERM, SIGBREAK};
}

void hold_termination_signals() {
  {
    HeldConsoleEvents& held = held_console_events();
    std::lock_guard<std::mutex> lock(held.mutex);
    held.held = true;
  }
  watch_console_events();
}

bool termination_signal_waiting() {
  HeldConsoleEvents& held = held_console_events();
  std::lock_guard<std::mutex> lock(held.mutex);
  return held.held && (held.interrupt || held.brk);
}

void let_termination_signals_through() {
  HeldConsoleEvents& held = held_console_events();
  bool interrupt = false, brk = false;
  {
    std::lock_guard<std::mutex> lock(held.mutex);
    if (!held.held) return;
    held.held = false;
    interrupt = std::exchange(held.interrupt, false);
    brk = std::exchange(held.brk, false);
  }
  held.let_through.notify_all();
  // The C run-time turns these events into its signals; raised here, they reach its handlers.
  if (interrupt) std::raise(SIGINT);
  if (brk) std::raise(SIGBREAK);
}

void on_console_close(std::function<void()> handler) {
  {
    std::lock_guard<std::mutex> lock(console_mutex());
    console_close_handler() = std::move(handler);
  }
  watch_console_events();
}

void ask_to_leave(std::uint32_t pid) {
  const Handle event(::OpenEventW(EVENT_MODIFY_STATE, FALSE, leave_event_name(pid).c_str()));
  if (event.valid()) ::SetEvent(event.get());
}

void on_leave_request(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(leave_mutex());
  LeaveListener& listener = leave_listener();
  if (listener.thread.joinable()) {
    ::SetEvent(listener.done);
    listener.thread.join();
  }
  for (HANDLE* event : {&listener.request, &listener.done}) {
    if (*event != nullptr) ::CloseHandle(*event);
    *event = nullptr;
  }
  if (!handler) return;
  listener.request =
      ::CreateEventW(nullptr, TRUE, FALSE, leave_event_name(::GetCurrentProcessId()).c_str());
  listener.done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (listener.request == nullptr || listener.done == nullptr) return;
  listener.thread =
      std::thread([request = listener.request, done = listener.done, handler = std::move(handler)] {
        const HANDLE events[] = {request, done};
        if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0) handler();
      });
}

}  // namespace kiv
