#pragma once
// How the Linux backends start a program, for the child run and the detached start alike: one
// posix_spawn setup, each of whose steps is checked. Not for callers outside the platform layer.

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/result.h"

namespace kiv {

// Where one of the child's standard streams comes from: a descriptor of this process, copied
// onto it, or else a file the child opens by `path` with `flags` (and `mode` when it creates one).
struct SpawnStream {
  int fd = -1;
  std::string path;
  int flags = 0;
  mode_t mode = 0;
};

// The child leads a process group of its own (so that whoever started it can end what it starts
// in turn), or a session of its own (so that the signals of the terminal and of the starter's
// group miss it).
enum class SpawnLeads { Group, Session };

struct SpawnSetup {
  SpawnStream input, output, error;
  SpawnLeads leads = SpawnLeads::Group;
  bool search_path = false;  // argv[0] is a bare name, looked up on the executable search path
  // The termination signals start held in the child (it lets them through once it can act on
  // them); otherwise it starts with no signal held.
  bool hold_termination_signals = false;
};

// Starts argv (never empty) as `setup` says. In the child, whatever this process ignored is the
// default again for the signals that end a program or a broken pipe, and no descriptor but the
// three standard streams stays open, whether or not it was marked close-on-exec. The child's pid,
// or which step failed and why.
Result<pid_t, std::string> spawn(const std::vector<std::string>& argv, const SpawnSetup& setup);

}  // namespace kiv
