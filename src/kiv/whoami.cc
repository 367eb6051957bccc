#include "kiv/whoami.h"

#include "common/environment.h"
#include "common/home.h"
#include "common/perch.h"

namespace kiv {

WhoamiOutcome whoami_result(const std::filesystem::path& home, std::string_view kiv_id) {
  return WhoamiOutcome{
      .kiv_id = std::string(kiv_id),
      .is_live = !kiv_id.empty() && is_perch_online(kivery_dir(home), kiv_id),
  };
}

WhoamiOutcome whoami_result() {
  const EnvVar kiv = read_env("KIV");
  if (!kiv.text || kiv.text->empty()) return WhoamiOutcome{};
  return whoami_result(qor_home(), *kiv.text);
}

}  // namespace kiv
