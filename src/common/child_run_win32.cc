// A child run on Windows: overlapped named pipes read together, and a job that holds whatever
// the child starts.

#include "common/system_win32.h"

#include <atomic>
#include <iterator>

#include "common/child_run.h"
#include "common/command_line.h"
#include "common/spawn_win32.h"
#include "common/watchdog.h"

namespace kiv {
namespace {

// The program given by bare name, looked up on the executable search path with ".exe" supplied;
// a name with a directory part is taken as it stands. Never the current directory.
std::optional<std::wstring> find_program(const std::string& name) {
  std::wstring wide = to_wide(name);
  if (wide.find_first_of(L"\\/:") != std::wstring::npos) {
    if (fs::path(wide).extension().empty()) wide += L".exe";
    return wide;
  }
  const DWORD path_size = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (path_size == 0) return std::nullopt;
  std::wstring search_path(path_size, L'\0');
  search_path.resize(::GetEnvironmentVariableW(L"PATH", search_path.data(), path_size));
  std::wstring found(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::SearchPathW(search_path.c_str(), wide.c_str(), L".exe",
                                  static_cast<DWORD>(found.size()), found.data(), nullptr);
    if (n == 0) return std::nullopt;
    if (n < found.size()) {
      found.resize(n);
      return found;
    }
    found.resize(n);
  }
}

// One output pipe of a child. Our end is read with overlapped I/O, so that a read can wait
// together with the watchdog and be cancelled: a process the watchdog cannot end (one outside
// the job, or any process when no job could be made) may hold the child's end open for as long
// as it likes, and the run must not wait for it.
struct Pipe {
  Handle read;       // ours, overlapped
  Handle write;      // the child's end; inheritable only while the child is created
  Handle completed;  // signalled when a read on `read` completes
};

// Only a named pipe can be read with overlapped I/O. The name is unique to this process and
// call, the pipe takes a single client, and that client is opened at once by this call, so no
// other process can take its place.
bool make_pipe(Pipe* pipe) {
  static std::atomic<std::uint64_t> serial{0};
  const std::wstring name = L"\\\\.\\pipe\\kiv-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(serial++);
  constexpr DWORD kBufferSize = 65536;
  pipe->read.reset(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, kBufferSize, 0, nullptr));
  if (!pipe->read.valid()) return false;
  // The access of an anonymous pipe's write end, so the child cannot tell the difference.
  pipe->write.reset(::CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  pipe->completed.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  return pipe->write.valid() && pipe->completed.valid();
}

// Keeps one overlapped read pending on a pipe until the pipe reports its end. A read still
// pending when the reader goes is cancelled and waited for: the system writes into its buffer
// until it completes.
class PipeReader {
 public:
  PipeReader(const Pipe& pipe, std::string* sink)
      : pipe_(pipe.read.get()), completed_(pipe.completed.get()), sink_(sink) {}
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader() {
    if (!pending_) return;
    DWORD got = 0;
    ::CancelIoEx(pipe_, &overlapped_);
    ::GetOverlappedResult(pipe_, &overlapped_, &got, TRUE);
  }

  bool open() const { return open_; }
  bool pending() const { return pending_; }
  HANDLE completed() const { return completed_; }

  // Starts a read unless one is pending or the pipe has ended; none, or the OS error.
  std::optional<std::string> start() {
    if (pending_ || !open_) return std::nullopt;
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = completed_;
    // Completed at once or not, the completion is collected by finish() once the event is set.
    if (::ReadFile(pipe_, buffer_, sizeof buffer_, nullptr, &overlapped_) ||
        ::GetLastError() == ERROR_IO_PENDING) {
      pending_ = true;
      return std::nullopt;
    }
    return ended_or_error();
  }

  // Takes what the completed read brought; none, or the OS error.
  std::optional<std::string> finish() {
    DWORD got = 0;
    pending_ = false;
    if (::GetOverlappedResult(pipe_, &overlapped_, &got, FALSE)) {
      sink_->append(buffer_, got);
      return std::nullopt;
    }
    return ended_or_error();
  }

 private:
  std::optional<std::string> ended_or_error() {
    const DWORD error = ::GetLastError();
    if (error == ERROR_BROKEN_PIPE) {
      open_ = false;
      return std::nullopt;
    }
    return windows_error("ReadFile", error);
  }

  HANDLE pipe_;
  HANDLE completed_;
  std::string* sink_;
  OVERLAPPED overlapped_{};
  char buffer_[16384];
  bool pending_ = false;
  bool open_ = true;
};

// Reads both pipes to their ends together, so neither can fill and stall the child. Stops early
// once `wake` is signalled (the watchdog fired; what was read so far is kept).
std::optional<std::string> drain(const Pipe& out_pipe, const Pipe& err_pipe, HANDLE wake,
                                 std::string* out, std::string* err) {
  PipeReader readers[2] = {{out_pipe, out}, {err_pipe, err}};
  for (;;) {
    // The wake-up comes first, so a child that keeps writing cannot hide it.
    HANDLE events[3] = {wake};
    PipeReader* waiting[3] = {nullptr};
    DWORD count = 1;
    for (PipeReader& reader : readers) {
      if (auto error = reader.start()) return error;
      if (reader.pending()) {
        waiting[count] = &reader;
        events[count++] = reader.completed();
      }
    }
    if (count == 1) return std::nullopt;
    const DWORD which = ::WaitForMultipleObjects(count, events, FALSE, INFINITE);
    if (which == WAIT_OBJECT_0) return std::nullopt;
    if (which >= WAIT_OBJECT_0 + count) {
      return windows_error("WaitForMultipleObjects", ::GetLastError());
    }
    if (auto error = waiting[which - WAIT_OBJECT_0]->finish()) return error;
  }
}

// A job that holds the child and whatever it starts, so a time-out can end them all (a
// grandchild would otherwise live on). None when jobs are unavailable, for instance when this
// process sits in a job that forbids nesting; the child alone is then ended.
Handle make_job() {
  return Handle(::CreateJobObjectW(nullptr, nullptr));
}

struct StartedChild {
  Handle process;
  Handle job;
};

// Ends the child and what it started, and waits for the child; used when the run cannot go on
// after the start.
void end_and_wait(const StartedChild& child) {
  if (child.job.valid()) ::TerminateJobObject(child.job.get(), kTerminatedExitCode);
  ::TerminateProcess(child.process.get(), kTerminatedExitCode);
  ::WaitForSingleObject(child.process.get(), INFINITE);
}

std::optional<StartedChild> start_child(const std::vector<std::string>& argv, Pipe* out,
                                        Pipe* err) {
  const std::optional<std::wstring> program = find_program(argv[0]);
  if (!program) return std::nullopt;
  Handle null_input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
  if (!null_input.valid()) return std::nullopt;

  SpawnSetup setup;
  setup.name = argv[0];
  setup.program = *program;
  setup.command_line = to_wide(windows_command_line(argv));
  setup.input = null_input.get();
  setup.output = out->write.get();
  setup.error = err->write.get();
  // Suspended until it is in the job, so nothing it starts can escape the job.
  setup.flags = CREATE_NO_WINDOW | CREATE_SUSPENDED;
  StartedChild child;
  child.job = make_job();
  auto spawned = spawn(setup);
  // Our copies of the child's ends must go, or the pipes never report their end.
  null_input.reset();
  out->write.reset();
  err->write.reset();
  if (!spawned) return std::nullopt;
  child.process = std::move(spawned->process);
  if (child.job.valid() && !::AssignProcessToJobObject(child.job.get(), child.process.get())) {
    child.job.reset();
  }
  if (::ResumeThread(spawned->thread.get()) == static_cast<DWORD>(-1)) {
    end_and_wait(child);
    return std::nullopt;
  }
  return child;
}

}  // namespace

ChildRun run_child(const std::vector<std::string>& argv,
                   std::optional<std::chrono::milliseconds> limit) {
  ChildRun run;
  if (argv.empty()) return run;
  Pipe out, err;
  if (!make_pipe(&out) || !make_pipe(&err)) return run;
  // Set by the watchdog once it has ended the child, so the reads stop waiting.
  const Handle wake(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!wake.valid()) return run;
  std::optional<StartedChild> child = start_child(argv, &out, &err);
  if (!child) return run;
  run.started = true;

  // Past the limit the child and everything it started are ended, then the reader is woken
  // through `wake`. This acts only through the handles of this run, which stay open until the
  // watchdog has finished, so it can never reach a process that merely reuses the child's id.
  std::optional<Watchdog> watchdog;
  if (limit) {
    const HANDLE job = child->job.get(), process = child->process.get(), wake_event = wake.get();
    start_watchdog(
        watchdog, *limit,
        [job, process, wake_event] {
          if (job != nullptr) ::TerminateJobObject(job, kTerminatedExitCode);
          ::TerminateProcess(process, kTerminatedExitCode);
          ::SetEvent(wake_event);
        },
        [&child] { end_and_wait(*child); });
  }

  run.io_error = drain(out, err, wake.get(), &run.out, &run.err);
  // A failed read leaves the child writing into a pipe nobody reads: closing our ends lets its
  // writes fail instead of blocking.
  out.read.reset();
  err.read.reset();

  if (::WaitForSingleObject(child->process.get(), INFINITE) != WAIT_OBJECT_0) {
    if (!run.io_error) run.io_error = windows_error("WaitForSingleObject", ::GetLastError());
  }
  if (watchdog) run.timed_out = watchdog->finish();
  DWORD code = 0;
  if (!::GetExitCodeProcess(child->process.get(), &code)) {
    if (!run.io_error) run.io_error = windows_error("GetExitCodeProcess", ::GetLastError());
    return run;
  }
  run.exit_code = static_cast<int>(code);
  return run;
}

}  // namespace kiv
