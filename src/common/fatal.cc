#include "common/fatal.h"

namespace kiv {

void fatal(const std::string& text, const std::string& cause) {
  throw FatalError(cause.empty() ? text : text + ": " + cause);
}

}  // namespace kiv
