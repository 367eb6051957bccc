// Fuzzes the branch classifier. Properties: no crash or sanitizer report; a branch is classified
// exactly when it is refs/heads/a-<id> or refs/heads/p-<id> with a non-empty id, and then the
// kind follows the prefix and the id is the rest, unchanged.

#include <cstdint>
#include <string>

#include "common/tracked.h"
#include "fuzz_check.h"

using kiv::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string branch(reinterpret_cast<const char*>(data), size);
  // Half the inputs get the ref prefix, so the fuzzer need not find it first.
  for (const std::string& candidate : {branch, "refs/heads/" + branch}) {
    const auto classified = kiv::classify_branch(candidate);
    const bool agent = candidate.starts_with("refs/heads/a-") && candidate.size() > 13;
    const bool project = candidate.starts_with("refs/heads/p-") && candidate.size() > 13;
    check(classified.has_value() == (agent || project), "classified the wrong branches");
    if (!classified) continue;
    check(!classified->id.empty(), "empty id");
    check(classified->kind == (agent ? kiv::WorktreeKind::Agent : kiv::WorktreeKind::Project),
          "wrong kind");
    check(candidate.substr(0, 13) + classified->id == candidate, "id is not the rest of the name");
  }
  return 0;
}
