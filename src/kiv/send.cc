#include "kiv/send.h"

#include "common/delivery.h"
#include "common/home.h"
#include "common/hub.h"
#include "common/paths.h"
#include "common/perch.h"

namespace kiv {

Result<SendOutcome, std::string> send_result(const std::filesystem::path& home,
                                             const SendRequest& request) {
  auto checked =
      check_message(kivery_in(home), request.target, request.sender, request.body, request.refs);
  if (!checked) return unexpected(checked.error());
  SendOutcome outcome{.target = request.target};
  auto through_hub = offer_to_hub(home, *checked);
  if (!through_hub) return unexpected(through_hub.error());
  if (*through_hub) {
    outcome.status = **through_hub == Addressing::Live      ? SendStatus::Sent
                     : **through_hub == Addressing::Waiting ? SendStatus::Queued
                                                            : SendStatus::EmptyMessage;
    outcome.queued = outcome.status == SendStatus::Queued;
    return outcome;
  }
  const std::filesystem::path kivery = kivery_dir(home);
  switch (checked->addressing) {
    case Addressing::NoPerch:
      outcome.status = SendStatus::NoPerch;
      return outcome;
    case Addressing::EmptyMessage:
      outcome.status = SendStatus::EmptyMessage;
      return outcome;
    case Addressing::Live:
      outcome.status = SendStatus::Sent;
      break;
    case Addressing::Waiting:
      outcome.status = SendStatus::Queued;
      outcome.queued = true;
      break;
  }
  if (auto delivered = deliver_message(kivery, *checked); !delivered) {
    return unexpected(delivered.error());
  }
  return outcome;
}

Result<SendOutcome, std::string> send_result(std::string_view target, std::string_view sender,
                                             std::string_view body) {
  // Refused before the home is looked for, so that a refused message makes nothing.
  if (auto refused = message_refusal(sender, body, MessageRefs{})) {
    return unexpected(std::move(*refused));
  }
  return send_result(qor_home(), SendRequest{.target = std::string(target),
                                             .sender = std::string(sender),
                                             .body = std::string(body)});
}

bool target_is_live(std::string_view target) {
  return is_perch_online(kivery_dir(), target);
}

}  // namespace kiv
