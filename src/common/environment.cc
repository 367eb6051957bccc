// The machine's name, the same on every OS.

#include "common/environment.h"

#include "common/text.h"

namespace kiv {

std::string machine_name() {
  const EnvVar computer = read_env("COMPUTERNAME");
  if (computer.text && !computer.text->empty()) return *computer.text;
  if (auto host = host_name()) {
    std::string name(trim_unicode(*host));
    if (!name.empty()) return name;
  }
  return "unknown";
}

}  // namespace kiv
