// A detached start on Linux: posix_spawn into a session of its own.

#include <fcntl.h>
#include <sys/types.h>

#include "common/detached_start.h"
#include "common/spawn_linux.h"

namespace kiv {

Result<std::uint32_t, std::string> start_detached(const std::vector<std::string>& argv,
                                                  const std::filesystem::path& log) {
  if (argv.empty()) return unexpected(std::string("no program to start"));
  SpawnSetup setup;
  setup.input = {.path = "/dev/null", .flags = O_RDONLY};
  setup.output = {.path = "/dev/null", .flags = O_WRONLY};
  setup.error = {.path = log.string(), .flags = O_WRONLY | O_APPEND | O_CREAT, .mode = 0600};
  // A session of its own: the terminal's and the starter's signals to their group miss it.
  setup.leads = SpawnLeads::Session;
  setup.hold_termination_signals = true;
  const auto spawned = spawn(argv, setup);
  if (!spawned) return unexpected(spawned.error());
  return static_cast<std::uint32_t>(*spawned);
}

}  // namespace kiv
