// A piped child on Windows: anonymous pipes each way, lines read by looking at the pipe at short
// intervals until the deadline (an anonymous pipe cannot be read with a time limit).

#include "common/system_win32.h"

#include <algorithm>
#include <thread>

#include "common/command_line.h"
#include "common/piped_child.h"
#include "common/spawn_win32.h"
#include "common/wait_backend.h"

namespace kiv {

struct PipedChildState {
  Handle input;
  Handle output;
  Handle process;
  bool finished = false;
  std::string read_ahead;
  bool output_ended = false;
};

void PipedChildEnd::operator()(PipedChildState* state) const {
  if (!state->finished && state->process.valid()) {
    ::TerminateProcess(state->process.get(), kTerminatedExitCode);
    ::WaitForSingleObject(state->process.get(), INFINITE);
  }
  delete state;
}

Result<PipedChild, std::string> start_piped_child(const std::vector<std::string>& argv) {
  if (argv.empty()) return unexpected(std::string("nothing to start"));
  HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
  if (!::CreatePipe(&in_read, &in_write, nullptr, 0)) {
    return unexpected(windows_error("CreatePipe", ::GetLastError()));
  }
  Handle child_in(in_read), our_in(in_write);
  if (!::CreatePipe(&out_read, &out_write, nullptr, 0)) {
    return unexpected(windows_error("CreatePipe", ::GetLastError()));
  }
  Handle our_out(out_read), child_out(out_write);
  std::wstring program = to_wide(argv[0]);
  if (fs::path(program).extension().empty()) program += L".exe";
  SpawnSetup setup;
  setup.name = argv[0];
  setup.program = program;
  setup.command_line = to_wide(windows_command_line(argv));
  setup.input = child_in.get();
  setup.output = child_out.get();
  setup.error = ::GetStdHandle(STD_ERROR_HANDLE);
  setup.flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP;
  auto spawned = spawn(setup);
  if (!spawned) return unexpected(spawned.error());
  PipedChild child(new PipedChildState);
  child->input = std::move(our_in);
  child->output = std::move(our_out);
  child->process = std::move(spawned->process);
  return child;
}

Result<void, std::string> write_child_input(PipedChildState& child, std::string_view bytes) {
  while (!bytes.empty()) {
    if (!child.input.valid()) return unexpected(std::string("the child's input is closed"));
    DWORD wrote = 0;
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
    if (!::WriteFile(child.input.get(), bytes.data(), size, &wrote, nullptr)) {
      return unexpected(windows_error("WriteFile", ::GetLastError()));
    }
    bytes.remove_prefix(wrote);
  }
  return {};
}

void close_child_input(PipedChildState& child) {
  child.input.reset();
}

ChildLine read_child_line(PipedChildState& child, std::chrono::steady_clock::time_point deadline,
                          const CancelSignal* cancel) {
  const std::intptr_t stop = cancel ? CancelSignalAccess::object(*cancel) : kNoObject;
  char buffer[16384];
  for (;;) {
    if (const auto feed = child.read_ahead.find('\n'); feed != std::string::npos) {
      ChildLine line{ChildLineKind::Line, child.read_ahead.substr(0, feed)};
      child.read_ahead.erase(0, feed + 1);
      if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
      return line;
    }
    if (child.output_ended) {
      if (child.read_ahead.empty()) return {ChildLineKind::End, {}};
      return {ChildLineKind::Line, std::exchange(child.read_ahead, {})};
    }
    DWORD available = 0;
    if (!::PeekNamedPipe(child.output.get(), nullptr, 0, nullptr, &available, nullptr)) {
      const DWORD error = ::GetLastError();
      if (error != ERROR_BROKEN_PIPE)
        return {ChildLineKind::Failed, windows_error("PeekNamedPipe", error)};
      child.output_ended = true;
      continue;
    }
    if (available == 0) {
      if (cancel && cancel->raised()) return {ChildLineKind::Cancelled, {}};
      if (std::chrono::steady_clock::now() >= deadline) return {ChildLineKind::TimedOut, {}};
      // The pause ends at once when the cancel signal's event is set.
      if (stop != kNoObject) {
        ::WaitForSingleObject(reinterpret_cast<HANDLE>(stop), 2);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      continue;
    }
    DWORD got = 0;
    const DWORD size = std::min<DWORD>(available, sizeof buffer);
    if (!::ReadFile(child.output.get(), buffer, size, &got, nullptr)) {
      const DWORD error = ::GetLastError();
      if (error != ERROR_BROKEN_PIPE)
        return {ChildLineKind::Failed, windows_error("ReadFile", error)};
      child.output_ended = true;
      continue;
    }
    child.read_ahead.append(buffer, got);
  }
}

int finish_child(PipedChildState& child, std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const DWORD wait = static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
  if (::WaitForSingleObject(child.process.get(), wait) != WAIT_OBJECT_0) {
    ::TerminateProcess(child.process.get(), kTerminatedExitCode);
    ::WaitForSingleObject(child.process.get(), INFINITE);
    child.finished = true;
    return -1;
  }
  child.finished = true;
  DWORD code = 0;
  if (!::GetExitCodeProcess(child.process.get(), &code)) return -1;
  return static_cast<int>(code);
}

}  // namespace kiv
