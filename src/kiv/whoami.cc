#include "kiv/whoami.h"

#include "common/perch.h"
#include "common/platform.h"

namespace kiv {

WhoamiOutcome whoami_result() {
  WhoamiOutcome outcome;
  const EnvVar kiv = read_env("KIV");
  if (kiv.text) outcome.kiv_id = *kiv.text;
  outcome.is_live = !outcome.kiv_id.empty() && target_is_live(outcome.kiv_id);
  return outcome;
}

}  // namespace kiv
