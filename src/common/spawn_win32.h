#pragma once
// How the Windows backends start a program, for the child run and the detached start alike: one
// CreateProcess setup in which the child's three standard handles are the only ones it inherits.
// Not for callers outside the platform layer.

#include "common/system_win32.h"

#include <string>

#include "common/result.h"

namespace kiv {

struct SpawnSetup {
  std::string name;  // what was asked to start, for the error's text
  std::wstring program;
  std::wstring command_line;
  // The child's standard streams: the only handles it inherits.
  HANDLE input = nullptr, output = nullptr, error = nullptr;
  DWORD flags = 0;  // beside CREATE_UNICODE_ENVIRONMENT and EXTENDED_STARTUPINFO_PRESENT
  // Out of this process's job where the job lets it go; a job that lets nothing break away
  // refuses that, and the child then stays in it.
  bool leave_job = false;
};

struct SpawnedProcess {
  Handle process;
  Handle thread;
  DWORD id = 0;
};

// Creates the process as `setup` says. The standard handles are inheritable only while it is
// created, under a lock that no other creation of this process's overlaps. The process, or
// which step failed and why.
Result<SpawnedProcess, std::string> spawn(const SpawnSetup& setup);

}  // namespace kiv
