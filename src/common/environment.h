#pragma once
// What this process finds around it: environment variables, the home's default place by the
// OS's rules, the machine's name and the system's random source.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace kiv {

struct EnvVar {
  bool present = false;             // the environment holds the name
  std::optional<std::string> text;  // its value as UTF-8; none when absent or not valid Unicode
  // Its value as UTF-8 with whatever is not valid Unicode (invalid bytes on Linux, unpaired
  // surrogates on Windows) replaced by U+FFFD; empty when absent.
  std::string lossy_text;
};

EnvVar read_env(const char* name);

// The qor home when QOR_HOME is unusable, by this OS's rules. Raises FatalError when no home
// can be determined.
std::filesystem::path os_default_qor_home();

// The machine's name as the kernel reports it, or none.
std::optional<std::string> host_name();

// COMPUTERNAME when set to non-empty valid text (unchanged, not trimmed), else the host name
// (trimmed), else "unknown". Never empty.
std::string machine_name();

// Fills `out` with bytes from the system's cryptographic random source (getrandom on Linux,
// BCryptGenRandom on Windows). Raises FatalError when the source fails, which it does not in
// practice.
void random_bytes(unsigned char* out, std::size_t size);

}  // namespace kiv
