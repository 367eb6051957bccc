// kiv-hub's send.

#include <chrono>
#include <thread>

#include "common/hub_names.h"
#include "hub/hub_ops.h"
#include "hub/hub_store.h"

namespace kiv {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// A three-node cluster's failover took about 5.6 s: a send keeps trying for longer than that.
constexpr std::chrono::seconds kLeaderWait{15};

bool stream_full(jsErrCode code, std::string_view words) {
  return code == JSStreamStoreFailedErr || code == JSStorageResourcesExceededErr ||
         code == JSInsufficientResourcesErr || words.find("maximum") != std::string_view::npos;
}

}  // namespace

Result<Json, HubFault> hub_send(HubLink& link, const Json& request) {
  const std::string target = request.value("target", "");
  // A perch that a join holds now is known: its presence alone says so, and the directory is
  // read only for one that no join holds. Sent or Queued is judged before the message goes, as
  // on this machine. The message goes into the stream of the user that holds the perch (or held
  // it last), which only that user may read.
  auto holder = find_holder(link, target);
  if (!holder) return unexpected(holder.error());
  if (!*holder) return Json{{"ok", true}, {"result", "unknown"}};
  const bool present = (*holder)->present;
  const std::string& holder_user = (*holder)->user;
  const std::string body = request.value("body", "");
  if (body.empty()) return Json{{"ok", true}, {"result", "empty"}};

  const std::string message_id = request.value("message_id", "");
  const std::string in_reply_to = request.value("in_reply_to", "");
  natsMsg* message = nullptr;
  const std::string subject = message_subject(holder_user, target, link.user);
  const std::string stream = message_stream(holder_user);
  natsStatus status = natsMsg_Create(&message, subject.c_str(), nullptr, body.data(),
                                     static_cast<int>(body.size()));
  // The subject carries the sender's hub user, so that a hub's permissions can hold each user to
  // subjects of its own, and the receiver takes the user from there; the sender's perch id, the
  // ids and the body travel in the message.
  const std::string sender = request.value("sender", "");
  if (status == NATS_OK) status = natsMsgHeader_Set(message, "Kiv-Sender", sender.c_str());
  if (status == NATS_OK) status = natsMsgHeader_Set(message, "Kiv-Message-Id", message_id.c_str());
  if (status == NATS_OK && !in_reply_to.empty()) {
    status = natsMsgHeader_Set(message, "Kiv-In-Reply-To", in_reply_to.c_str());
  }
  if (status != NATS_OK) {
    if (message) natsMsg_Destroy(message);
    return unexpected(hub_fault(link, "the message", status));
  }
  const auto deadline = Clock::now() + kLeaderWait;
  bool stream_made = false;
  for (;;) {
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MsgId = message_id.c_str();
    // Only the holder's own stream may store it: a stream another user made to catch its
    // subjects refuses it instead.
    options.ExpectStream = stream.c_str();
    options.MaxWait = 2000;
    jsPubAck* ack = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    status = js_PublishMsg(&ack, link.js, message, &options, &code);
    if (status == NATS_OK) {
      jsPubAck_Destroy(ack);
      break;
    }
    HubFault fault = hub_fault(link, "the message to " + target, status, code);
    if (fault.refused) {
      natsMsg_Destroy(message);
      return unexpected(fault);
    }
    if (code == JSStreamNotMatchErr) {
      natsMsg_Destroy(message);
      fault.text = link.shown + " refused the message to " + target + ": a stream other than " +
                   stream + ", the stream of its holder, takes its subject (" + fault.text + ")";
      fault.refused = true;
      return unexpected(fault);
    }
    if (stream_full(code, fault.text)) {
      natsMsg_Destroy(message);
      fault.text = link.shown + " refused the message to " + target + ": its stream is full (" +
                   fault.text + ")";
      return unexpected(fault);
    }
    // A hub that knows the perch but has lost its stream (or never made it) gets it made.
    if (!stream_made && (status == NATS_NO_RESPONDERS || code == JSStreamNotFoundErr)) {
      stream_made = true;
      if (auto made = make_message_stream(link, holder_user); !made && made.error().refused) {
        natsMsg_Destroy(message);
        return unexpected(made.error());
      }
      continue;
    }
    if (Clock::now() >= deadline) {
      natsMsg_Destroy(message);
      fault.text =
          link.shown + " did not take the message to " + target + " within 15 s: " + fault.text;
      return unexpected(fault);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  natsMsg_Destroy(message);
  return Json{{"ok", true}, {"result", present ? "present" : "absent"}};
}

}  // namespace kiv
