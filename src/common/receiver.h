#pragma once
// The receiving side of a perch, for whichever session holds it: the TCP receiver and the watch
// on the spool. The receiver listens for frames on TCP at 127.0.0.1 (a port the OS picks). Every
// message it takes over TCP is first made durable in the perch's spool and only then shown (and
// the sender told it was taken, by an orderly close); a message it cannot store is refused with
// a reset, so that its sender spools it. Messages queued in the spool are shown as they are
// queued (whenever ".has-messages" is written anew, and every few seconds in any case). The
// receiver takes nothing out of the spool: that is for the readers (kiv inbox).

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/outcomes.h"
#include "common/result.h"

namespace kiv {

// What the receiver reports while it lives. The callbacks are called on the receiver's threads,
// never two at once, and must not block for long (the receiving waits meanwhile).
struct ReceiverEvents {
  std::function<void(const InboxMessage& message)> message;  // each message, once it is durable
  std::function<void(const std::string& text)> problem;      // a refused connection, a spool error
};

// The receiver of one perch. Only the process that holds the perch may run one.
class Receiver {
 public:
  // Starts the thread that stores messages in the spool of the perch directory `perch`; nothing
  // listens yet. `events` must outlive the receiver.
  Receiver(std::filesystem::path perch, const ReceiverEvents& events);
  // Stops watching the spool, stores what it was handed and then resets the connections still
  // open (their senders spool their messages).
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Listens at 127.0.0.1 on a port the OS picks: the address "127.0.0.1:<port>", or why not.
  // Where the system does not tell which user made a connection, every connection is taken, and
  // a problem says so once.
  Result<std::string, std::string> listen();

  // Shows the messages queued in the spool so far.
  void show_queued();

  // Accepts and receives frames, and shows what is queued in the spool from then on, until
  // stop(). Showing queued messages goes on until the receiver is destroyed.
  void run();

  // Makes run() return; when it has not started yet, run() returns at once. Any thread.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kiv
