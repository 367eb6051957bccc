#include "common/outcomes.h"

#include <algorithm>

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

namespace {

// A string as dump writes it, written here for text of ASCII alone (a large take writes
// hundreds of thousands): the escapes of dump() above, nothing else. Text with other bytes goes
// through dump, which checks its UTF-8 and replaces what is not.
void append_json_string(std::string& out, const std::string& text) {
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    out += dump(Json(text));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // The runs between two characters that need escapes go in whole.
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, start, i - start);
    start = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[(c >> 4) & 0xf];
        out += kHex[c & 0xf];
    }
  }
  out.append(text, start);
  out += '"';
}

}  // namespace

std::string message_json(const InboxMessage& message) {
  std::string out;
  out.reserve(message.body.size() + message.from.size() + 160);
  out += "{\"from\":";
  append_json_string(out, message.from);
  out += ",\"body\":";
  append_json_string(out, message.body);
  out += ",\"received_at\":";
  append_json_string(out, message.received_at);
  out += ",\"via\":";
  append_json_string(out, via_name(message.via));
  out += ",\"message_id\":";
  append_json_string(out, message.refs.message_id);
  out += ",\"in_reply_to\":";
  if (message.refs.in_reply_to.empty()) {
    out += "null";
  } else {
    append_json_string(out, message.refs.in_reply_to);
  }
  out += '}';
  return out;
}

}  // namespace kiv
