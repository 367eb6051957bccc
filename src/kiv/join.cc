#include "kiv/join.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/kivery.h"
#include "common/perch.h"
#include "common/platform.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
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
// How long the console-close handler waits for the leaving to finish; Windows ends the process
// a few seconds after the event in any case.
constexpr std::chrono::seconds kConsoleCloseWait{4};
constexpr std::size_t kReadChunk = 64 * 1024;
// How long a join that finds the perch locked waits for the holder to show itself.
constexpr std::chrono::seconds kHolderWait{5};
// Threads that put received messages on disk. Waits for the disk overlap, and the file system
// commits overlapping waits together, so many senders at once do not queue behind each other.
constexpr std::size_t kStoreThreads = 8;

struct Perch {
  std::string id;
  fs::path kivery;
  fs::path dir;
  fs::path inbox;
  std::uint32_t pid = 0;
  std::string started;
};

// Serialises the calls of the events: the TCP thread and the spool thread both report.
class Reporter {
 public:
  explicit Reporter(const JoinEvents& events) : events_(events) {}
  void message(const InboxMessage& m) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (events_.message) events_.message(m);
  }
  void problem(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (events_.problem) events_.problem(text);
  }

 private:
  const JoinEvents& events_;
  std::mutex mutex_;
};

std::string now_millis() {
  return utc_timestamp_millis(std::chrono::system_clock::now());
}

// The inbox may have been removed under a running receiver; it is made again before each write.
// A second join of the same perch may make it at the same moment: what counts is what is there
// after the attempt, read once, so a directory made by the other counts as made.
Result<void, std::string> ensure_inbox(const Perch& perch) {
  std::error_code ec;
  if (fs::symlink_status(perch.inbox, ec).type() == fs::file_type::directory) return {};
  std::error_code create_ec;
  fs::create_directories(perch.inbox, create_ec);
  switch (fs::symlink_status(perch.inbox, ec).type()) {
    case fs::file_type::directory:
      return {};
    case fs::file_type::none:
    case fs::file_type::not_found:
      return unexpected("cannot create " + path_text(perch.inbox) + ": " +
                        (create_ec ? create_ec : ec).message());
    default:
      return unexpected("the inbox " + path_text(perch.inbox) + " is not a directory");
  }
}

// ---- spool -----------------------------------------------------------------------------------

// Takes every waiting row: its file is staged on disk first, the row is claimed, and only a
// claimed row's file is published, so a row a reader took meanwhile is not shown twice. A row
// is marked delivered only once its file is on disk.
void drain_spool(const Perch& perch, Reporter& reporter) {
  auto rows = waiting_messages(perch.id, perch.kivery);
  if (!rows) {
    reporter.problem("cannot read the spool: " + error_text(rows.error()));
    return;
  }
  for (const SpooledMessage& row : *rows) {
    const InboxMessage message{
        row.from_id, row.body,
        utc_timestamp_millis(std::chrono::system_clock::time_point(
            std::chrono::seconds(static_cast<std::int64_t>(row.created_at)))),
        Via::Spool};
    if (auto ready = ensure_inbox(perch); !ready) {
      reporter.problem(ready.error());
      return;
    }
    auto staged = stage_message(perch.inbox, message);
    if (!staged) {
      reporter.problem("cannot store a spooled message: " + staged.error());
      return;
    }
    auto claimed = claim_message(perch.id, row.id, perch.kivery);
    if (!claimed || !*claimed) {
      discard_message(*staged);
      if (!claimed) {
        reporter.problem("cannot mark a spooled message delivered: " + error_text(claimed.error()));
        return;
      }
      continue;
    }
    // The row is delivered now; a staged file that cannot be published stays on disk and is
    // published when the perch is joined again.
    if (auto published = publish_message(*staged); !published) {
      reporter.problem("cannot publish a spooled message: " + published.error());
      continue;
    }
    reporter.message(message);
  }
}

// Reads the spool whenever the marker appears, on a thread of its own so that a spool held
// busy by many senders never stalls the TCP side.
class SpoolWatcher {
 public:
  SpoolWatcher(const Perch& perch, Reporter& reporter)
      : perch_(perch), reporter_(reporter), thread_([this] { run(); }) {}
  SpoolWatcher(const SpoolWatcher&) = delete;
  SpoolWatcher& operator=(const SpoolWatcher&) = delete;
  ~SpoolWatcher() { stop(); }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    const fs::path marker = perch_entry(perch_.dir, PerchEntry::HasMessages);
    auto last_read = Clock::now();
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (wake_.wait_for(lock, kSpoolPoll, [this] { return stopping_; })) return;
      }
      const bool marked = entry_exists(marker);
      if (!marked && Clock::now() - last_read < kSpoolSweep) continue;
      // The marker goes before the reading, so a message queued during it marks again.
      std::error_code ec;
      if (marked) fs::remove(marker, ec);
      drain_spool(perch_, reporter_);
      last_read = Clock::now();
    }
  }

  const Perch& perch_;
  Reporter& reporter_;
  std::mutex mutex_;
  std::condition_variable wake_;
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

// The TCP side: one thread runs `io` (accepting, reading, timers, signals); `storage` puts the
// messages on disk. Storage is declared last so that it is stopped and joined first.
struct Receiver {
  explicit Receiver(const Perch& p, Reporter& r)
      : perch(p), reporter(r), acceptor(io), accept_pause(io), storage(kStoreThreads) {}
  const Perch& perch;
  Reporter& reporter;
  FrameBudget budget;  // before `io`, whose end ends the connections still open
  asio::io_context io;
  tcp::acceptor acceptor;
  asio::steady_timer accept_pause;
  asio::thread_pool storage;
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

void refuse(Receiver& r, const ConnectionPtr& c, const std::string& why) {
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
void arm_timer(Receiver& r, const ConnectionPtr& c) {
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

// The frame is whole: its message goes to disk on a storage thread, and back on the TCP thread
// the connection is closed in order and the message shown. A store that fails resets the
// connection, so the sender keeps the message in the spool instead.
void take_frame(Receiver& r, const ConnectionPtr& c) {
  c->timer.cancel();
  auto parsed = frame_message(c->frame);
  if (!parsed) {
    refuse(r, c, parsed.error());
    return;
  }
  InboxMessage message{std::move(parsed->sender), std::move(parsed->body), now_millis(), Via::Tcp};
  std::string().swap(c->frame.text);
  asio::post(r.storage, [&r, c, message = std::move(message)]() mutable {
    std::optional<std::string> failure;
    if (auto ready = ensure_inbox(r.perch); !ready) {
      failure = ready.error();
    } else if (auto stored = store_message(r.perch.inbox, message); !stored) {
      failure = "cannot store the message: " + stored.error();
    }
    // The connection moves back whole, so it is only ever closed on the TCP thread.
    asio::post(r.io,
               [&r, c = std::move(c), message = std::move(message), failure = std::move(failure)] {
                 if (failure) return refuse(r, c, *failure);
                 finish_connection(c);
                 r.reporter.message(message);
               });
  });
}

void read_more(Receiver& r, const ConnectionPtr& c);

void on_read(Receiver& r, const ConnectionPtr& c, const std::error_code& ec, std::size_t n) {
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
void read_more(Receiver& r, const ConnectionPtr& c) {
  auto handler = [&r, c](const std::error_code& ec, std::size_t n) { on_read(r, c, ec, n); };
  c->chunk.resize(std::min(frame_bytes_wanted(c->frame), kReadChunk));
  c->socket.async_read_some(asio::buffer(c->chunk), handler);
}

void accept_next(Receiver& r) {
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
    arm_timer(r, c);
    read_more(r, c);
    accept_next(r);
  });
}

Result<std::uint16_t, std::string> listen_on_loopback(Receiver& r) {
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

// ---- the perch record --------------------------------------------------------------------

std::string new_session_id() {
  std::random_device rd;
  std::array<unsigned char, 16> bytes;
  for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // a version-4 UUID
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += hex[bytes[i] >> 4];
    text += hex[bytes[i] & 15];
  }
  return text;
}

// The record of this join. What an earlier record of the perch says about the agent (its
// agent and parent ids, its project history) is kept.
std::string perch_record(const Perch& perch, PerchState state) {
  using Json = nlohmann::ordered_json;
  Json json{{"kiv_id", perch.id}, {"started", perch.started},       {"mode", "tcp"},
            {"pid", perch.pid},   {"session_id", new_session_id()}, {"state", state_name(state)}};
  if (const auto parent = parent_pid()) json["parent_pid"] = *parent;
  const auto earlier = read_perch_info(perch.dir);
  if (earlier && earlier->parent_id) json["parent_id"] = *earlier->parent_id;
  if (earlier && earlier->agent_id) json["agent_id"] = *earlier->agent_id;
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (!ec) json["cwd"] = path_text(cwd);
  if (earlier && !earlier->project_history.empty()) {
    Json history = Json::array();
    for (const auto& entry : earlier->project_history) {
      history.push_back(Json{{"name", entry.name},
                             {"branch", entry.branch},
                             {"first_seen", entry.first_seen},
                             {"last_seen", entry.last_seen}});
    }
    json["project_history"] = std::move(history);
  }
  return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// The layout the doctor expects, and the perch with its inbox.
Result<void, std::string> make_layout(const fs::path& home, const Perch& perch) {
  (void)tracked_dir(home);
  (void)status_dir(home);
  for (const fs::path& dir : {pulses_in(home), logs_latest_in(home), perch.dir}) {
    if (entry_exists(dir)) continue;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec && !entry_exists(dir)) {
      return unexpected("cannot create " + path_text(dir) + ": " + ec.message());
    }
  }
  return ensure_inbox(perch);
}

JoinFailure failed(std::string message) {
  return JoinFailure{JoinFailureKind::Failed, std::move(message)};
}

std::string held_text(const std::string& id, std::optional<std::uint32_t> holder) {
  return "perch " + id + " is already joined by " +
         (holder ? "process " + std::to_string(*holder) : std::string("another process"));
}

// The process that holds the perch's lock, once its record and ready marker show it (a join
// that won the lock a moment ago writes them soon after); none when they do not in time.
std::optional<std::uint32_t> await_holder(const Perch& perch) {
  const auto deadline = Clock::now() + kHolderWait;
  for (;;) {
    if (const auto holder = holding_process(perch.dir, perch.pid)) return holder;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Set by the console-close handler's request, cleared never: the process ends after it.
struct LeaveSignal {
  std::promise<void> done;
  std::atomic<bool> requested{false};
};

}  // namespace

Result<void, JoinFailure> join_perch(const JoinRequest& request, const JoinEvents& events) {
  if (!names_perch(request.id)) {
    return unexpected(
        JoinFailure{JoinFailureKind::Usage, "\"" + lossy_utf8(request.id) + "\" names no perch"});
  }
  const fs::path home = qor_home();
  Perch perch;
  perch.id = request.id;
  perch.kivery = kivery_dir(home);
  perch.dir = *perch_in(perch.kivery, request.id);
  perch.inbox = perch_entry(perch.dir, PerchEntry::Inbox);
  perch.pid = current_pid();

  if (const auto holder = holding_process(perch.dir, perch.pid)) {
    return unexpected(failed(held_text(request.id, *holder)));
  }

  if (auto made = make_layout(home, perch); !made) return unexpected(failed(made.error()));
  // Two joins started at once both find the perch free above: the lock, held until this process
  // ends, lets only one of them go on. The other names the winner once its record says who.
  const auto lock = try_lock_directory(perch.dir);
  if (!lock) return unexpected(failed("cannot lock the perch: " + lock.error()));
  if (!*lock) return unexpected(failed(held_text(request.id, await_holder(perch))));
  (void)recover_staged_messages(perch.inbox);
  perch.started = utc_timestamp(std::chrono::system_clock::now());
  // Written whole and on disk before the perch counts as joined: a reader sees the old record
  // or the new one, never half of one.
  if (auto written = replace_file(perch_entry(perch.dir, PerchEntry::Info),
                                  perch_record(perch, request.state), FileSync::Durable);
      !written) {
    return unexpected(failed("cannot write the perch record: " + written.error()));
  }

  Reporter reporter(events);
  raise_open_file_limit();
  Receiver receiver(perch, reporter);
  auto port = listen_on_loopback(receiver);
  if (!port) return unexpected(failed(port.error()));
  const std::string address = "127.0.0.1:" + std::to_string(*port);
  if (auto registered = register_agent(perch.id, address, perch.pid, perch.started, perch.kivery);
      !registered) {
    return unexpected(failed("cannot register " + address + ": " + error_text(registered.error())));
  }
  std::error_code ec;
  fs::remove(perch_entry(perch.dir, PerchEntry::HasMessages), ec);
  drain_spool(perch, reporter);
  if (!write_perch_marker(perch.dir, PerchEntry::Ready)) {
    (void)unregister_agent(perch.id, perch.pid, perch.kivery);
    return unexpected(
        failed("cannot write " + path_text(perch_entry(perch.dir, PerchEntry::Ready))));
  }

  asio::signal_set signals(receiver.io);
  for (int number : termination_signals()) signals.add(number, ec);
  signals.async_wait([&receiver](const std::error_code& wait_ec, int) {
    if (!wait_ec) receiver.io.stop();
  });
  auto leave = std::make_shared<LeaveSignal>();
  on_console_close([leave, &receiver] {
    if (leave->requested.exchange(true)) return;
    auto done = leave->done.get_future();
    asio::post(receiver.io, [&receiver] { receiver.io.stop(); });
    done.wait_for(kConsoleCloseWait);
  });
  accept_next(receiver);
  if (events.joined) events.joined(address);

  {
    SpoolWatcher watcher(perch, reporter);
    receiver.io.run();
    // Leaving: no longer live for senders first, then out of the registry, then the spool
    // reader stops. Connections still open are reset when the receiver goes, so their senders
    // fall back to the spool.
    fs::remove(perch_entry(perch.dir, PerchEntry::Ready), ec);
    (void)unregister_agent(perch.id, perch.pid, perch.kivery);
  }
  on_console_close(nullptr);
  if (leave->requested) leave->done.set_value();
  return {};
}

}  // namespace kiv
