#include "kiv/send.h"

#include <chrono>

#include "common/files.h"
#include "common/home.h"
#include "common/message_id.h"
#include "common/paths.h"
#include "common/perch.h"
#include "common/platform.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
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
bool deliver_over_tcp(std::string_view target, const fs::path& perch, std::string_view sender,
                      std::string_view body, const MessageRefs& refs, bool reads_ids,
                      const fs::path& kivery) {
  const auto agent = lookup_agent(target, kivery);
  if (!agent || !agent->address || !agent->pid) return false;
  const auto address = parse_socket_address(*agent->address);
  if (!address) return false;
  auto connection = tcp_connect(*address, kConnectLimit);
  if (!connection) {
    // A registered agent that does not answer and whose process is gone is forgotten: its row
    // only, as a join may have entered a new one meanwhile.
    if (!is_pid_alive(*agent->pid)) (void)unregister_agent(target, *agent->pid, kivery);
    return false;
  }
  if (!is_perch_receiver(perch, *address, *agent->pid)) {
    (void)unregister_agent(target, *agent->pid, kivery);
    return false;
  }
  const auto written = reads_ids ? write_message(*connection, refs, sender, body)
                                 : write_message(*connection, sender, body);
  return written.has_value() && tcp_await_orderly_close(*connection, kConfirmLimit);
}

// Readers of the spool's text columns and of the frame stop at a NUL, so a message holding one
// could only arrive cut short: it is refused before anything is looked at or written.
// A sender id is written into the frame's marker line and shown as the sender: one that names no
// perch (a line feed in it would move text into the body) is refused; the empty one is anonymous.
std::optional<std::string> refusal(std::string_view sender_bytes, std::string_view body_bytes,
                                   const MessageRefs& refs) {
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
    if (!id->empty() && !is_message_id(*id)) {
      return message_id_refusal(*id);
    }
  }
  return std::nullopt;
}

}  // namespace

Result<SendOutcome, std::string> send_result(std::string_view target, std::string_view sender,
                                             std::string_view body) {
  return send_result(target, sender, body, MessageRefs{});
}

Result<SendOutcome, std::string> send_result(std::string_view target, std::string_view sender,
                                             std::string_view body, const MessageRefs& refs) {
  if (auto refused = refusal(sender, body, refs)) return unexpected(std::move(*refused));
  return send_result(qor_home(), target, sender, body, refs);
}

Result<SendOutcome, std::string> send_result(const fs::path& home, std::string_view target,
                                             std::string_view sender, std::string_view body) {
  return send_result(home, target, sender, body, MessageRefs{});
}

Result<SendOutcome, std::string> send_result(const fs::path& home, std::string_view target,
                                             std::string_view sender_bytes,
                                             std::string_view body_bytes,
                                             const MessageRefs& given_refs) {
  if (auto refused = refusal(sender_bytes, body_bytes, given_refs)) {
    return unexpected(std::move(*refused));
  }
  // Both come from outside (arguments, standard input, the environment): whatever is not UTF-8
  // becomes U+FFFD, so the spool and the frame only ever hold text.
  const std::string sender = lossy_utf8(sender_bytes);
  const std::string body = lossy_utf8(body_bytes);

  SendOutcome outcome{.target = std::string(target)};
  const fs::path kivery = kivery_dir(home);
  const auto perch = perch_dir(kivery, target);
  const auto record = perch ? read_perch_info(*perch) : std::nullopt;
  const bool live = perch && is_online(*perch, record);
  if (!live && (!perch || !entry_exists(*perch))) {
    outcome.status = SendStatus::NoPerch;
    return outcome;
  }
  const std::string_view trimmed = trim_unicode(body);
  if (trimmed.empty()) {
    outcome.status = SendStatus::EmptyMessage;
    return outcome;
  }

  // One id for every way the message tries, so a message that arrives twice is known as one.
  MessageRefs refs = given_refs;
  if (refs.message_id.empty()) refs.message_id = new_message_id();
  const bool reads_ids = record && record->reads_message_ids;
  if (!deliver_over_tcp(target, *perch, sender, trimmed, refs, reads_ids, kivery)) {
    if (auto spooled = enqueue_message(target, sender, trimmed, refs, kivery); !spooled) {
      return unexpected(error_text(spooled.error()));
    }
  }
  outcome.status = live ? SendStatus::Sent : SendStatus::Queued;
  outcome.queued = !live;
  return outcome;
}

bool target_is_live(std::string_view target) {
  return is_perch_online(kivery_dir(), target);
}

}  // namespace kiv
