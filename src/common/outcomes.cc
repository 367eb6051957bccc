#include "common/outcomes.h"

#include <nlohmann/json.hpp>

namespace kiv {
namespace {

using Json = nlohmann::ordered_json;

// nlohmann writes the compact form we need: no blanks, \b \f \n \r \t and \u00xx (lowercase) for
// other controls, "/" and non-ASCII unescaped.
std::string dump(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json to_value(const PerchInfo& info) {
  return Json{{"id", info.id},
              {"pending", info.pending},
              {"state", info.state},
              {"online", info.online},
              {"is_live", info.is_live}};
}

Json to_value(const PerchActivityInfo& info) {
  const auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
  };
  return Json{{"id", info.id},
              {"activity", text_or_null(info.activity)},
              {"since", text_or_null(info.since)}};
}

Json to_value(const DoctorCheck& check) {
  return Json{{"name", check.name}, {"status", check.status}, {"detail", check.detail}};
}

Json to_value(const InboxMessage& message) {
  return Json{{"from", message.from},
              {"body", message.body},
              {"received_at", message.received_at},
              {"via", via_name(message.via)},
              {"message_id", message.refs.message_id},
              {"in_reply_to",
               message.refs.in_reply_to.empty() ? Json(nullptr) : Json(message.refs.in_reply_to)}};
}

template <typename T>
Json list_value(const std::vector<T>& items) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(to_value(item));
  return list;
}

}  // namespace

const char* status_name(SendStatus status) {
  switch (status) {
    case SendStatus::Sent:
      return "sent";
    case SendStatus::Queued:
      return "queued";
    case SendStatus::NoPerch:
      return "no_perch";
    case SendStatus::EmptyMessage:
      return "empty_message";
  }
  return "";
}

const char* status_name(RingStatus status) {
  switch (status) {
    case RingStatus::SentAndReplied:
      return "sent_and_replied";
    case RingStatus::Queued:
      return "queued";
    case RingStatus::NoPerch:
      return "no_perch";
    case RingStatus::EmptyMessage:
      return "empty_message";
    case RingStatus::NoReply:
      return "no_reply";
  }
  return "";
}

const char* mode_name(StopMode mode) {
  return mode == StopMode::Single ? "single" : "all";
}

const char* via_name(Via via) {
  return via == Via::Tcp ? "tcp" : "spool";
}

std::string to_json(const SendOutcome& outcome) {
  return dump(Json{{"target", outcome.target},
                   {"status", status_name(outcome.status)},
                   {"queued", outcome.queued}});
}

std::string to_json(const RingOutcome& outcome) {
  Json reply = outcome.reply ? Json(*outcome.reply) : Json(nullptr);
  return dump(
      Json{{"target", outcome.target}, {"status", status_name(outcome.status)}, {"reply", reply}});
}

std::string to_json(const WhoamiOutcome& outcome) {
  return dump(Json{{"kiv_id", outcome.kiv_id}, {"is_live", outcome.is_live}});
}

std::string to_json(const PerchInfo& info) {
  return dump(to_value(info));
}

std::string to_json(const ListOutcome& outcome) {
  return dump(
      Json{{"online", list_value(outcome.online)}, {"offline", list_value(outcome.offline)}});
}

std::string to_json(const PerchActivityInfo& info) {
  return dump(to_value(info));
}

std::string to_json(const WhoOutcome& outcome) {
  return dump(
      Json{{"online", list_value(outcome.online)}, {"offline", list_value(outcome.offline)}});
}

std::string to_json(const StopOutcome& outcome) {
  return dump(Json{{"stopped", outcome.stopped}, {"mode", mode_name(outcome.mode)}});
}

std::string to_json(const DoctorCheck& check) {
  return dump(to_value(check));
}

std::string to_json(const DoctorOutcome& outcome) {
  return dump(Json{{"checks", list_value(outcome.checks)},
                   {"pass_count", outcome.pass_count},
                   {"warn_count", outcome.warn_count},
                   {"fail_count", outcome.fail_count}});
}

std::string to_json(const InboxOutcome& outcome) {
  return dump(Json{{"id", outcome.id}, {"messages", list_value(outcome.messages)}});
}

std::string inbox_json_open(const std::string& id) {
  return "{\"id\":" + dump(Json(id)) + ",\"messages\":[";
}

std::string inbox_json_close() {
  return "]}";
}

std::string message_json(const InboxMessage& message) {
  return dump(to_value(message));
}

}  // namespace kiv
