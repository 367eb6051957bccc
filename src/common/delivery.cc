#include "common/delivery.h"

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/files.h"
#include "common/paths.h"
#include "common/perch.h"
#include "common/process.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/tcp.h"
#include "common/text.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kConnectLimit{2};
// How long a sender waits for the receiver to confirm a frame by closing the connection.
constexpr std::chrono::seconds kConfirmLimit{5};

// Whether the process of the registry row is the perch's receiver, asked once the connection is
// made (a listener that closed since has reset it): it holds the socket listening at the
// address and runs as this user, so that whatever took the port of a receiver that died without
// leaving never gets a frame. Where the perch has ".join", the process must also be the one join
// wrote there (its pid, with its identity), which a process given the same pid later is not.
// Where the system does not tell who holds a socket (Wine gives no owner), the process alone
// decides: the registered pid must run, and be join's own where ".join" names one.
bool is_perch_receiver(const fs::path& perch, const SocketAddress& address, std::uint32_t pid) {
  const ListenerHolder holder = tcp_listener_holder(address, pid);
  if (holder == ListenerHolder::Other) return false;
  if (const auto join = read_join_process(perch)) {
    return join->pid == pid && is_process_running_as(pid, join->identity);
  }
  return holder == ListenerHolder::Confirmed || is_pid_alive(pid);
}

// True when the target's receiver confirmed the frame: it closes the connection in order only
// once the message is stored, and resets it otherwise (also when it dies first). Without that
// confirmation the message goes to the spool as well: a message may then arrive twice, but a
// listener that dies with a frame in hand never loses it.
// The ids travel only to a receiver that says it reads them; any other gets the plain frame.
bool deliver_over_tcp(const fs::path& kivery, const CheckedMessage& message,
                      const MessageRefs& refs) {
  const auto agent = lookup_agent(message.target, kivery);
  if (!agent || !agent->address || !agent->pid) return false;
  const auto address = parse_socket_address(*agent->address);
  if (!address) return false;
  auto connection = tcp_connect(*address, kConnectLimit);
  if (!connection) {
    // A registered agent that does not answer and whose process is gone is forgotten: its row
    // only, as a join may have entered a new one meanwhile.
    if (!is_pid_alive(*agent->pid)) (void)unregister_agent(message.target, *agent->pid, kivery);
    return false;
  }
  if (!is_perch_receiver(message.perch, *address, *agent->pid)) {
    (void)unregister_agent(message.target, *agent->pid, kivery);
    return false;
  }
  const auto written = message.reads_message_ids
                           ? write_message(*connection, refs, message.sender, message.body)
                           : write_message(*connection, message.sender, message.body);
  return written.has_value() && tcp_await_orderly_close(*connection, kConfirmLimit);
}

// The spool creates the perch directory of a target that has none yet.
Result<void, std::string> deliver_to_spool(const fs::path& kivery, const CheckedMessage& message,
                                           const MessageRefs& refs) {
  if (auto spooled = enqueue_message(message.target, message.sender, message.body, refs, kivery);
      !spooled) {
    return unexpected(error_text(spooled.error()));
  }
  return {};
}

}  // namespace

// Readers of the spool's text columns and of the frame stop at a NUL, so a message holding one
// could only arrive cut short. A sender id is written into the frame's marker line and shown as
// the sender: one that names no perch (a line feed in it would move text into the body) is
// refused.
std::optional<std::string> message_refusal(std::string_view sender_bytes,
                                           std::string_view body_bytes, const MessageRefs& refs) {
  if (body_bytes.find('\0') != std::string_view::npos) {
    return "the message holds a NUL byte, which text cannot carry";
  }
  if (sender_bytes.find('\0') != std::string_view::npos) {
    return "the sender id holds a NUL byte, which text cannot carry";
  }
  if (!sender_bytes.empty() && !names_perch(lossy_utf8(sender_bytes))) {
    return "the sender id \"" + lossy_utf8(sender_bytes) + "\" names no perch";
  }
  for (const std::string* id : {&refs.message_id, &refs.in_reply_to}) {
    if (!id->empty() && !is_message_id(*id)) return message_id_refusal(*id);
  }
  return std::nullopt;
}

Result<CheckedMessage, std::string> check_message(const fs::path& kivery, std::string_view target,
                                                  std::string_view sender_bytes,
                                                  std::string_view body_bytes,
                                                  const MessageRefs& refs) {
  if (auto refused = message_refusal(sender_bytes, body_bytes, refs)) {
    return unexpected(std::move(*refused));
  }
  CheckedMessage message{.target = std::string(target), .refs = refs};
  // Both come from outside (arguments, standard input, the environment): whatever is not UTF-8
  // becomes U+FFFD, so the spool and the frame only ever hold text. Made also for a target with
  // no perch here, which another way (the hub) may yet reach.
  message.body = std::string(trim_unicode(lossy_utf8(body_bytes)));
  message.sender = lossy_utf8(sender_bytes);
  const auto perch = perch_dir(kivery, target);
  const auto record = perch ? read_perch_info(*perch) : std::nullopt;
  const bool live = perch && is_online(*perch, record);
  if (!live && (!perch || !entry_exists(*perch))) {
    message.addressing = Addressing::NoPerch;
    return message;
  }
  message.perch = *perch;
  if (message.body.empty()) {
    message.addressing = Addressing::EmptyMessage;
    return message;
  }
  message.reads_message_ids = record && record->reads_message_ids;
  message.addressing = live ? Addressing::Live : Addressing::Waiting;
  return message;
}

Result<Via, std::string> deliver_message(const fs::path& kivery, const CheckedMessage& message) {
  switch (message.addressing) {
    case Addressing::Live:
    case Addressing::Waiting:
      break;
    case Addressing::NoPerch:
      return unexpected("nothing goes to " + message.target + ", which has no perch");
    case Addressing::EmptyMessage:
      return unexpected("nothing goes to " + message.target + ": the message is empty");
  }
  // One id for every way the message tries, so a message that arrives twice is known as one.
  MessageRefs refs = message.refs;
  if (refs.message_id.empty()) refs.message_id = new_message_id();
  if (deliver_over_tcp(kivery, message, refs)) return Via::Tcp;
  if (auto spooled = deliver_to_spool(kivery, message, refs); !spooled) {
    return unexpected(spooled.error());
  }
  return Via::Spool;
}

}  // namespace kiv
