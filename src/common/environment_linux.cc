// The environment on Linux: variables as bytes, the home's default place under the XDG rules.

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/environment.h"
#include "common/fatal.h"
#include "common/text.h"

namespace kiv {

EnvVar read_env(const char* name) {
  EnvVar var;
  const char* value = std::getenv(name);
  if (value == nullptr) return var;
  var.present = true;
  if (is_valid_utf8(value)) var.text = value;
  var.lossy_text = lossy_utf8(value);
  return var;
}

std::filesystem::path os_default_qor_home() {
  // Linux paths are bytes, so these are used as they stand.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / "qor";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home) / ".local" / "share" / "qor";
  }
  fatal("XDG_DATA_HOME or HOME must be set");
}

std::optional<std::string> host_name() {
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
  return lossy_utf8(buffer);
}

void random_bytes(unsigned char* out, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::getrandom(out, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) fatal("Cannot read the system's random source", std::strerror(errno));
    out += got;
    size -= static_cast<std::size_t>(got);
  }
}

}  // namespace kiv
