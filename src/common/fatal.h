#pragma once
// The one exception type of the layer: an error nobody in the command layer can recover from
// (no home, a directory that cannot be created, a counter overflow, a clock before the epoch).
// The layer never catches it; the program's entry reports it.

#include <stdexcept>
#include <string>

namespace kiv {

class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raises "<text>: <cause>", or just "<text>" when the cause is empty.
[[noreturn]] void fatal(const std::string& text, const std::string& cause = {});

}  // namespace kiv
