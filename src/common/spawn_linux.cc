// The one posix_spawn setup of the Linux backends.

#include "common/spawn_linux.h"

#include <signal.h>
#include <spawn.h>

#include <cerrno>
#include <initializer_list>
#include <utility>

#include "common/signals.h"
#include "common/system_linux.h"

extern char** environ;

namespace kiv {
namespace {

// The file actions and attributes of one start, destroyed when it is done.
struct SpawnParts {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool actions_made = false;
  bool attributes_made = false;

  SpawnParts() = default;
  SpawnParts(const SpawnParts&) = delete;
  SpawnParts& operator=(const SpawnParts&) = delete;
  ~SpawnParts() {
    if (actions_made) posix_spawn_file_actions_destroy(&actions);
    if (attributes_made) posix_spawnattr_destroy(&attributes);
  }
};

// posix_spawn's calls return their error rather than set errno.
Result<void, std::string> check(const char* call, int error) {
  if (error != 0) return unexpected(posix_error(call, error));
  return {};
}

Result<void, std::string> add_stream(posix_spawn_file_actions_t& actions, int target,
                                     const SpawnStream& stream) {
  if (stream.fd >= 0) {
    return check("posix_spawn_file_actions_adddup2",
                 posix_spawn_file_actions_adddup2(&actions, stream.fd, target));
  }
  return check("posix_spawn_file_actions_addopen",
               posix_spawn_file_actions_addopen(&actions, target, stream.path.c_str(), stream.flags,
                                                stream.mode));
}

Result<void, std::string> fill_signals(sigset_t& set, std::initializer_list<int> numbers) {
  if (sigemptyset(&set) != 0) return unexpected(posix_error("sigemptyset", errno));
  for (const int number : numbers) {
    if (sigaddset(&set, number) != 0) return unexpected(posix_error("sigaddset", errno));
  }
  return {};
}

Result<void, std::string> prepare(SpawnParts& parts, const SpawnSetup& setup) {
  if (auto made =
          check("posix_spawn_file_actions_init", posix_spawn_file_actions_init(&parts.actions));
      !made) {
    return made;
  }
  parts.actions_made = true;
  for (const auto& [target, stream] :
       {std::pair{0, &setup.input}, std::pair{1, &setup.output}, std::pair{2, &setup.error}}) {
    if (auto added = add_stream(parts.actions, target, *stream); !added) return added;
  }
  // Only the standard streams pass to the child. Descriptors this process inherited without
  // close-on-exec (a pipe of whoever started it, which waits for its end) would otherwise stay
  // open in every child, and in whatever that child starts in turn.
  if (auto closed = check("posix_spawn_file_actions_addclosefrom_np",
                          posix_spawn_file_actions_addclosefrom_np(&parts.actions, 3));
      !closed) {
    return closed;
  }

  if (auto made = check("posix_spawnattr_init", posix_spawnattr_init(&parts.attributes)); !made) {
    return made;
  }
  parts.attributes_made = true;
  sigset_t held, defaults;
  // The signals a starter may have ignored are the default again.
  if (auto filled = fill_signals(defaults, {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGQUIT}); !filled) {
    return filled;
  }
  if (auto filled = fill_signals(held, {}); !filled) return filled;
  if (setup.hold_termination_signals) {
    // Held from the start: a signal in the child's first moments waits until it can act on it.
    for (const int number : termination_signals()) {
      if (sigaddset(&held, number) != 0) return unexpected(posix_error("sigaddset", errno));
    }
  }
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (setup.leads == SpawnLeads::Session) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    flags |= POSIX_SPAWN_SETPGROUP;
    if (auto set =
            check("posix_spawnattr_setpgroup", posix_spawnattr_setpgroup(&parts.attributes, 0));
        !set) {
      return set;
    }
  }
  for (const auto& [call, error] : {
           std::pair{"posix_spawnattr_setsigmask",
                     posix_spawnattr_setsigmask(&parts.attributes, &held)},
           std::pair{"posix_spawnattr_setsigdefault",
                     posix_spawnattr_setsigdefault(&parts.attributes, &defaults)},
           std::pair{"posix_spawnattr_setflags",
                     posix_spawnattr_setflags(&parts.attributes, flags)},
       }) {
    if (auto set = check(call, error); !set) return set;
  }
  return {};
}

}  // namespace

Result<pid_t, std::string> spawn(const std::vector<std::string>& argv, const SpawnSetup& setup) {
  SpawnParts parts;
  if (auto prepared = prepare(parts, setup); !prepared) {
    return unexpected("start " + argv[0] + ": " + prepared.error());
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int error =
      setup.search_path
          ? ::posix_spawnp(&pid, args[0], &parts.actions, &parts.attributes, args.data(), environ)
          : ::posix_spawn(&pid, args[0], &parts.actions, &parts.attributes, args.data(), environ);
  if (error != 0) return unexpected(posix_error("start " + argv[0], error));
  return pid;
}

}  // namespace kiv
