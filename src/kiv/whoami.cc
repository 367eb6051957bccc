#include "kiv/whoami.h"

#include "common/environment.h"
#include "common/home.h"
#include "common/perch.h"

namespace kiv {

WhoamiOutcome whoami_result() {
  WhoamiOutcome outcome;
  const EnvVar kiv = read_env("KIV");
  if (kiv.text) outcome.kiv_id = *kiv.text;
  // An empty id is never live, and looks at no home.
  outcome.is_live =
      !outcome.kiv_id.empty() && is_perch_online(kivery_dir(qor_home()), outcome.kiv_id);
  return outcome;
}

}  // namespace kiv
