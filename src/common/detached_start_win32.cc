// A detached start on Windows: a process without a console, in a process group of its own and
// out of this process's job where the job lets it go.

#include "common/system_win32.h"

#include "common/command_line.h"
#include "common/detached_start.h"
#include "common/spawn_win32.h"
#include "common/text.h"

namespace kiv {

Result<std::uint32_t, std::string> start_detached(const std::vector<std::string>& argv,
                                                  const fs::path& log) {
  if (argv.empty()) return unexpected(std::string("no program to start"));
  SECURITY_ATTRIBUTES inheritable{};
  inheritable.nLength = sizeof inheritable;
  inheritable.bInheritHandle = FALSE;
  Handle null_device(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                                   0, nullptr));
  if (!null_device.valid()) return unexpected(windows_error("open NUL", ::GetLastError()));
  Handle log_file(::CreateFileW(log.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                &inheritable, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!log_file.valid()) {
    return unexpected(windows_error("open " + path_text(log), ::GetLastError()));
  }

  SpawnSetup setup;
  setup.name = argv[0];
  setup.program = to_wide(argv[0]);
  setup.command_line = to_wide(windows_command_line(argv));
  setup.input = null_device.get();
  setup.output = null_device.get();
  setup.error = log_file.get();
  // Out of the starter's job, so that the job's end (the host ending the hook) does not end it.
  setup.flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  setup.leave_job = true;
  auto started = spawn(setup);
  if (!started) return unexpected(started.error());
  return static_cast<std::uint32_t>(started->id);
}

}  // namespace kiv
