#pragma once
// The signals and console events that ask a program to end, and a request to leave in order
// from another process.

#include <cstdint>
#include <functional>
#include <vector>

namespace kiv {

// The signal numbers that ask a program in a terminal to end: interrupt, termination and hang-up
// on Linux; interrupt, termination and break on Windows.
std::vector<int> termination_signals();

// Holds the termination signals back from now on, in the calling thread and in every thread it
// starts later (call it before any other thread starts): one that comes meanwhile waits, and is
// delivered once they are let through. Windows holds the console's events likewise: Ctrl-C and
// Ctrl-Break wait and are raised as their signals then; the closing of the console (or a log-off,
// a shutdown) waits until then, and goes on to the handler of on_console_close.
void hold_termination_signals();
// Whether a termination signal came while they were held, and waits to be let through.
bool termination_signal_waiting();
// Lets the held termination signals through: those that came meanwhile are delivered now, to the
// handlers in place by then.
void let_termination_signals_through();

// Windows: runs `handler` when the console window is closed, the user logs off or the system
// shuts down, and lets the OS end the process only after it returned (the OS allows it a few
// seconds). A later call replaces the handler. Nothing happens on Linux, where closing a
// terminal sends the hang-up signal.
void on_console_close(std::function<void()> handler);

// Asks the process to leave in order, if the caller may: the termination signal (SIGTERM) on
// Linux; on Windows, which has no such signal, the leave event of that process (on_leave_request),
// which only a process that waits for one has. Does not wait. Ids that the OS cannot represent
// are ignored.
void ask_to_leave(std::uint32_t pid);

// Runs `handler` on a thread of its own when another process asks this one to leave with
// ask_to_leave. Windows: the named event "Local\kiv-leave-<pid>" of this process, made here and
// waited for until the next call. Nothing on Linux, where the request is the termination signal,
// which the caller watches as it watches every termination signal. A later call replaces the
// handler; none stops the waiting.
void on_leave_request(std::function<void()> handler);

}  // namespace kiv
