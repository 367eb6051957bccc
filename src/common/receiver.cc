#include "common/receiver.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "common/files.h"
#include "common/inbox_files.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/protocol.h"
#include "common/spool.h"
#include "common/tcp.h"
#include "common/text.h"
#include "common/timestamp.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kIdleLimit{10};
constexpr std::size_t kMiB = 1024 * 1024;
// A frame must also be whole this long after its connection was made, a second more for each MiB
// it announces: a sender that trickles bytes just within the idle limit is cut off as well.
constexpr std::chrono::seconds kFrameTime{30};
// What all connections may hold at once. A frame reserves its announced length and its read
// buffer as soon as its prefix is read, before any of its text is kept; one that does not fit is
// reset, so that its sender spools it. Frames over kLargeFrame must leave kSmallRoom free, so
// that ordinary messages still get in however many large frames are pending.
constexpr std::size_t kFrameBudget = 64 * kMiB;
constexpr std::size_t kLargeFrame = kMiB;
constexpr std::size_t kSmallRoom = 8 * kMiB;
// Freed buffers go back to the OS once nothing is held, if this much was held since they last
// went back: not after every small message.
constexpr std::size_t kReleaseAfter = 4 * kMiB;
// How often the spool marker is looked for, and how often the spool is read without one (a
// marker whose write failed must not strand a message).
constexpr std::chrono::milliseconds kSpoolPoll{250};
constexpr std::chrono::seconds kSpoolSweep{5};
constexpr std::chrono::milliseconds kAcceptPause{100};
constexpr std::size_t kReadChunk = 64 * 1024;

// Serialises the calls of the events: the TCP thread and the spool thread both report.
class Reporter {
 public:
  explicit Reporter(const ReceiverEvents& events) : events_(events) {}
  void message(const InboxMessage& m) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (events_.message) events_.message(m);
  }
  void problem(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (events_.problem) events_.problem(text);
  }

 private:
  const ReceiverEvents& events_;
  std::mutex mutex_;
};

std::string now_millis() {
  return utc_timestamp_millis(std::chrono::system_clock::now());
}

// Asks one of the receiver's worker threads to stop (its flag set under its mutex, so that its
// wait cannot miss the wake-up) and waits for it to end.
void stop_worker(std::mutex& mutex, std::condition_variable& wake, bool& stopping,
                 std::thread& thread) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  wake.notify_all();
  if (thread.joinable()) thread.join();
}

// ---- spool ---------------------------------------------------------------------------------

// Shows the rows queued in the spool since `last_id` (what the receiver took over TCP it showed
// itself). It takes nothing: the rows wait for a reader.
void show_spooled(const fs::path& perch, Reporter& reporter, std::int64_t& last_id) {
  auto rows = messages_after(perch, last_id);
  if (!rows) {
    reporter.problem("cannot read the spool: " + error_text(rows.error()));
    return;
  }
  for (const SpooledMessage& row : *rows) {
    last_id = std::max(last_id, row.id);
    if (!row.via_tcp) reporter.message(spooled_inbox_message(row));
  }
}

// Shows queued messages whenever the spool's marker is written anew, on a thread of its own so
// that a spool held busy by many senders never stalls the TCP side.
class SpoolWatcher {
 public:
  SpoolWatcher(const fs::path& perch, Reporter& reporter, std::int64_t last_id)
      : perch_(perch), reporter_(reporter), last_id_(last_id), thread_([this] { run(); }) {}
  SpoolWatcher(const SpoolWatcher&) = delete;
  SpoolWatcher& operator=(const SpoolWatcher&) = delete;
  ~SpoolWatcher() { stop(); }

  void stop() { stop_worker(mutex_, wake_, stopping_, thread_); }

 private:
  void run() {
    const fs::path marker = perch_entry(perch_, PerchEntry::HasMessages);
    std::optional<fs::file_time_type> last_mark;
    auto last_read = Clock::now();
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (wake_.wait_for(lock, kSpoolPoll, [this] { return stopping_; })) return;
      }
      std::error_code ec;
      const auto mark = fs::last_write_time(marker, ec);
      const bool marked = !ec && mark != last_mark;
      if (!ec) last_mark = mark;
      if (!marked && Clock::now() - last_read < kSpoolSweep) continue;
      show_spooled(perch_, reporter_, last_id_);
      last_read = Clock::now();
    }
  }

  const fs::path& perch_;
  Reporter& reporter_;
  std::int64_t last_id_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// Puts received messages into the spool on a thread of its own: all that wait when it gets to
// them go in one transaction, so many senders at once share one write to disk. Each message's
// completion is called with the failure, if any, on the thread that runs `io`: a batch's all in
// one handler, so a batch wakes that thread once. The spool stays open while the receiver lives:
// its session holds the perch, and stop ends that session before it touches the perch.
class Storer {
 public:
  using Done = std::function<void(std::optional<std::string> failure, ArrivedMessage message)>;

  Storer(const fs::path& perch, asio::io_context& io)
      : perch_(perch), io_(io), thread_([this] { run(); }) {}
  Storer(const Storer&) = delete;
  Storer& operator=(const Storer&) = delete;
  ~Storer() { stop(); }

  void store(ArrivedMessage message, Done done) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back(std::move(message));
      dones_.push_back(std::move(done));
    }
    wake_.notify_one();
  }

  // Stores what was handed over before, then returns.
  void stop() { stop_worker(mutex_, wake_, stopping_, thread_); }

 private:
  void run() {
    for (;;) {
      std::vector<ArrivedMessage> messages;
      std::vector<Done> dones;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !messages_.empty(); });
        if (messages_.empty()) return;
        messages.swap(messages_);
        dones.swap(dones_);
      }
      std::optional<std::string> failure;
      if (!spool_) {
        auto opened = open_storing_spool(perch_);
        if (opened) spool_.emplace(std::move(*opened));
        if (!opened) failure = "cannot open the spool: " + error_text(opened.error());
      }
      if (spool_) {
        if (auto stored = store_arrived(*spool_, perch_, messages); !stored) {
          failure = "cannot store the message: " + error_text(stored.error());
          spool_.reset();  // opened afresh for the next messages
        }
      }
      asio::post(io_, [failure = std::move(failure), messages = std::move(messages),
                       dones = std::move(dones)]() mutable {
        for (std::size_t i = 0; i < messages.size(); ++i) {
          dones[i](failure, std::move(messages[i]));
        }
      });
    }
  }

  const fs::path& perch_;
  asio::io_context& io_;
  // Kept open while messages come, with its statements prepared, so that each store costs only
  // its transaction.
  std::optional<StoringSpool> spool_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<ArrivedMessage> messages_;
  std::vector<Done> dones_;
  bool stopping_ = false;
  std::thread thread_;
};

// ---- TCP -------------------------------------------------------------------------------------

// What the connections' frames hold. Taken on the TCP thread, given back wherever a connection
// ends, hence the lock.
struct FrameBudget {
  std::mutex mutex;
  std::size_t held = 0;
  std::size_t peak = 0;  // the most held since freed memory last went back to the OS
};

bool admit(FrameBudget& budget, std::size_t bytes) {
  std::lock_guard<std::mutex> lock(budget.mutex);
  const std::size_t limit = bytes > kLargeFrame ? kFrameBudget - kSmallRoom : kFrameBudget;
  if (budget.held + bytes > limit) return false;
  budget.held += bytes;
  budget.peak = std::max(budget.peak, budget.held);
  return true;
}

void give_back(FrameBudget& budget, std::size_t bytes) {
  bool release = false;
  {
    std::lock_guard<std::mutex> lock(budget.mutex);
    budget.held -= bytes;
    if (budget.held == 0 && budget.peak >= kReleaseAfter) {
      budget.peak = 0;
      release = true;
    }
  }
  if (release) release_free_memory();
}

// The TCP side: one thread runs `io` (accepting, reading, timers); `storer` puts the messages on
// disk. The storer is declared last so that it is stopped and joined first.
struct Engine {
  explicit Engine(const fs::path& p, Reporter& r)
      : perch(p), reporter(r), acceptor(io), accept_pause(io), storer(p, io) {}
  const fs::path& perch;
  Reporter& reporter;
  FrameBudget budget;  // before `io`, whose end ends the connections still open
  asio::io_context io;
  tcp::acceptor acceptor;
  asio::steady_timer accept_pause;
  // Whether the system tells who made a connection; where it does not, every connection is
  // taken, since none could be told from another.
  bool owners_known = false;
  Storer storer;
};

struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // The reservation lasts as long as anything of the frame can: its text, and the message made
  // from it, go with the connection.
  ~Connection() {
    if (budget != nullptr) give_back(*budget, reserved);
  }
  tcp::socket socket;
  asio::steady_timer timer;
  std::string peer;
  Clock::time_point opened = Clock::now();
  FrameDecoder frame;
  std::vector<char> chunk;
  FrameBudget* budget = nullptr;  // set once the frame's length is reserved in it
  std::size_t reserved = 0;
  bool closed = false;
};

using ConnectionPtr = std::shared_ptr<Connection>;

// An abortive close: the peer sees a reset, which tells a sender that nothing was taken. Every
// accepted socket lingers with a time of 0 from the start, so the OS resets it also when this
// process dies before the message is stored.
void abort_connection(const ConnectionPtr& c) {
  if (c->closed) return;
  c->closed = true;
  std::error_code ec;
  c->timer.cancel();
  c->socket.close(ec);
}

// An orderly close, only once the message is durable: the sender waits for it.
void finish_connection(const ConnectionPtr& c) {
  if (c->closed) return;
  c->closed = true;
  std::error_code ec;
  c->timer.cancel();
  c->socket.set_option(asio::socket_base::linger(false, 0), ec);
  c->socket.shutdown(tcp::socket::shutdown_both, ec);
  c->socket.close(ec);
}

void refuse(Engine& r, const ConnectionPtr& c, const std::string& why) {
  if (c->closed) return;
  r.reporter.problem("connection from " + c->peer + " closed: " + why);
  abort_connection(c);
}

// When the frame must be whole: kFrameTime after the connection was made, and once the prefix
// is read a second more for each MiB it announces.
Clock::time_point frame_deadline(const Connection& c) {
  const auto length = frame_announced(c.frame);
  return c.opened + kFrameTime + std::chrono::seconds(length ? *length / kMiB : 0);
}

// Closes the connection after kIdleLimit without a byte, or at the frame's deadline if that
// comes first. Armed again after every read.
void arm_timer(Engine& r, const ConnectionPtr& c) {
  c->timer.expires_at(std::min(Clock::now() + kIdleLimit, frame_deadline(*c)));
  c->timer.async_wait([&r, c](const std::error_code& ec) {
    // A wait that completed just before the timer was pushed back must not count.
    if (ec || c->closed || c->timer.expiry() > Clock::now()) return;
    const auto deadline = frame_deadline(*c);
    if (Clock::now() >= deadline) {
      const auto allowed = std::chrono::duration_cast<std::chrono::seconds>(deadline - c->opened);
      return refuse(r, c,
                    "the frame was not whole within " + std::to_string(allowed.count()) + " s");
    }
    refuse(r, c, "nothing received for " + std::to_string(kIdleLimit.count()) + " s");
  });
}

// The frame is whole: its message goes into the spool on the storer's thread, and back on the
// TCP thread the connection is closed in order and the message shown. A store that fails resets
// the connection, so the sender keeps the message in its own spool instead.
void take_frame(Engine& r, const ConnectionPtr& c) {
  c->timer.cancel();
  auto parsed = frame_message(c->frame);
  if (!parsed) {
    refuse(r, c, parsed.error());
    return;
  }
  // An older sender's frame carries no id: the receiver gives it one.
  if (parsed->refs.message_id.empty()) parsed->refs.message_id = new_message_id();
  std::string().swap(c->frame.text);
  r.storer.store(ArrivedMessage{std::move(parsed->sender), std::move(parsed->body), now_millis(),
                                std::move(parsed->refs)},
                 // Called back on the TCP thread, so the connection is only ever closed there.
                 [&r, c](std::optional<std::string> failure, ArrivedMessage message) {
                   if (failure) return refuse(r, c, *failure);
                   finish_connection(c);
                   r.reporter.message(InboxMessage{
                       std::move(message.from_id), std::move(message.body),
                       std::move(message.received_at), Via::Tcp, std::move(message.refs)});
                 });
}

void read_more(Engine& r, const ConnectionPtr& c);

void on_read(Engine& r, const ConnectionPtr& c, const std::error_code& ec, std::size_t n) {
  if (c->closed) return;
  if (ec) {
    if (ec == asio::error::eof && c->frame.prefix_read == 0) {
      abort_connection(c);  // a probe that connects and leaves (the doctor does)
    } else if (ec == asio::error::eof) {
      refuse(r, c, frame_message(c->frame).error());  // says what is missing
    } else if (ec != asio::error::operation_aborted) {
      refuse(r, c, ec.message());
    }
    return;
  }
  const bool announced = frame_announced(c->frame).has_value();
  // Never more than the decoder wants was read, so it takes all of it.
  if (auto fed = feed_frame(c->frame, std::string_view(c->chunk.data(), n)); !fed) {
    refuse(r, c, fed.error());
    return;
  }
  if (const auto length = frame_announced(c->frame); length && !announced) {
    // The text grows to the announced length at most; the read buffer to kReadChunk.
    const std::size_t bytes = *length + std::min<std::size_t>(*length, kReadChunk);
    if (!admit(r.budget, bytes)) {
      refuse(r, c,
             "a text of " + std::to_string(*length) +
                 " bytes does not fit beside the frames being received now");
      return;
    }
    c->budget = &r.budget;
    c->reserved = bytes;
  }
  arm_timer(r, c);
  if (frame_bytes_wanted(c->frame) == 0) return take_frame(r, c);
  read_more(r, c);
}

// Reads no further than the frame's end, in chunks, so memory grows only with bytes received.
void read_more(Engine& r, const ConnectionPtr& c) {
  auto handler = [&r, c](const std::error_code& ec, std::size_t n) { on_read(r, c, ec, n); };
  c->chunk.resize(std::min(frame_bytes_wanted(c->frame), kReadChunk));
  c->socket.async_read_some(asio::buffer(c->chunk), handler);
}

SocketAddress address_of(const tcp::endpoint& endpoint) {
  return SocketAddress{endpoint.address().to_string(), endpoint.port(), endpoint.address().is_v6()};
}

// Only a process of this user may bring a frame: any other connection is reset before a byte of
// it is read, so its sender keeps the message in its own spool. A peer that has closed its end
// already has no owner left to ask; when it sent nothing it was a probe (the doctor's connects
// and leaves), which is reset without a word.
bool admit(Engine& r, const ConnectionPtr& c) {
  if (!r.owners_known) return true;
  std::error_code local_ec, remote_ec;
  const auto local = c->socket.local_endpoint(local_ec);
  const auto remote = c->socket.remote_endpoint(remote_ec);
  const SocketOwner owner = local_ec || remote_ec
                                ? SocketOwner::Unknown
                                : tcp_socket_owner(address_of(remote), address_of(local));
  switch (owner) {
    case SocketOwner::ThisUser:
      return true;
    case SocketOwner::OtherUser:
      refuse(r, c, "another user's process made it; nothing was read");
      return false;
    case SocketOwner::Closed: {
      std::error_code ec;
      if (c->socket.available(ec) == 0 && !ec) {
        abort_connection(c);
        return false;
      }
      break;
    }
    case SocketOwner::Unknown:
      break;
  }
  refuse(r, c, "the process that made it cannot be found; nothing was read");
  return false;
}

void accept_next(Engine& r) {
  r.acceptor.async_accept([&r](const std::error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // Most often out of descriptors: pause, so that the loop does not spin, then go on.
      r.reporter.problem("cannot accept a connection: " + ec.message());
      r.accept_pause.expires_after(kAcceptPause);
      r.accept_pause.async_wait([&r](const std::error_code& wait_ec) {
        if (!wait_ec) accept_next(r);
      });
      return;
    }
    auto c = std::make_shared<Connection>(std::move(socket));
    std::error_code option_ec;
    c->socket.set_option(asio::socket_base::linger(true, 0), option_ec);
    const auto peer = c->socket.remote_endpoint(option_ec);
    c->peer = option_ec ? "an unknown peer"
                        : peer.address().to_string() + ":" + std::to_string(peer.port());
    if (admit(r, c)) {
      arm_timer(r, c);
      read_more(r, c);
    }
    accept_next(r);
  });
}

Result<std::uint16_t, std::string> listen_on_loopback(Engine& r) {
  std::error_code ec;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  r.acceptor.open(endpoint.protocol(), ec);
  if (!ec) r.acceptor.bind(endpoint, ec);
  if (!ec) r.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return unexpected("cannot listen on 127.0.0.1: " + ec.message());
  const auto local = r.acceptor.local_endpoint(ec);
  if (ec) return unexpected("cannot listen on 127.0.0.1: " + ec.message());
  return local.port();
}

}  // namespace

struct Receiver::State {
  State(fs::path p, const ReceiverEvents& events)
      : perch(std::move(p)), reporter(events), engine(perch, reporter) {}
  fs::path perch;
  Reporter reporter;
  Engine engine;
  std::int64_t last_shown = 0;  // the last spool row shown
  // Declared last: it stops first, before the engine.
  std::optional<SpoolWatcher> watcher;
};

Receiver::Receiver(fs::path perch, const ReceiverEvents& events)
    : state_(std::make_unique<State>(std::move(perch), events)) {}

Receiver::~Receiver() = default;

Result<std::string, std::string> Receiver::listen() {
  raise_open_file_limit();
  Engine& r = state_->engine;
  auto port = listen_on_loopback(r);
  if (!port) return unexpected(port.error());
  // The listening socket is this process's own: a system that cannot name its owner names none.
  r.owners_known = tcp_socket_owner(SocketAddress{"127.0.0.1", *port},
                                    SocketAddress{"0.0.0.0", 0}) == SocketOwner::ThisUser;
  if (!r.owners_known) {
    r.reporter.problem(
        "this system does not tell which user a connection comes from: other users' "
        "connections cannot be told apart and are taken too");
  }
  return "127.0.0.1:" + std::to_string(*port);
}

void Receiver::show_queued() {
  show_spooled(state_->perch, state_->reporter, state_->last_shown);
}

void Receiver::run() {
  accept_next(state_->engine);
  state_->watcher.emplace(state_->perch, state_->reporter, state_->last_shown);
  state_->engine.io.run();
}

void Receiver::stop() {
  state_->engine.io.stop();
}

}  // namespace kiv
