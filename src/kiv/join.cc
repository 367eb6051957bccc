#include "kiv/join.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include "common/cancel_signal.h"
#include "common/directory_lock.h"
#include "common/file_system.h"
#include "common/files.h"
#include "common/home.h"
#include "common/hub.h"
#include "common/inbox_files.h"
#include "common/paths.h"
#include "common/perch.h"
#include "common/process.h"
#include "common/receiver.h"
#include "common/records.h"
#include "common/registry.h"
#include "common/signals.h"
#include "common/spool.h"
#include "common/text.h"
#include "common/timestamp.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long the console-close handler waits for the leaving to finish; Windows ends the process
// a few seconds after the event in any case.
constexpr std::chrono::seconds kConsoleCloseWait{4};
// How long a join that finds the perch locked waits for the holder to show itself.
constexpr std::chrono::seconds kHolderWait{5};
// How often join looks whether the process it watches still runs.
constexpr std::chrono::seconds kWatchPoll{1};

// The process whose life the perch follows, as it was when join started.
struct WatchedProcess {
  std::uint32_t pid = 0;
  std::string identity;
};

struct Perch {
  std::string id;
  fs::path kivery;
  fs::path dir;
  fs::path inbox;
  std::uint32_t pid = 0;
  std::string started;
  std::string session_id;
};

// The inbox, made with the layout for the receivers that leave message files there. A second
// join of the same perch may make it at the same moment, which counts as made. A link is no
// inbox: it may lead out of the home.
Result<void, std::string> ensure_inbox(const Perch& perch) {
  auto made = make_directory(perch.inbox, LinkRule::AsIs);
  if (made) return {};
  if (made.error().fault == DirectoryFault::NotADirectory) {
    return unexpected("the inbox " + path_text(perch.inbox) + " is not a directory");
  }
  return unexpected("cannot create " + path_text(perch.inbox) + ": " + made.error().cause);
}

// The layout the doctor expects, and the perch with its inbox.
Result<void, std::string> make_layout(const fs::path& home, const Perch& perch) {
  (void)tracked_dir(home);
  (void)status_dir(home);
  // An entry that is not a directory is left for the doctor to report, or, in the perch's place,
  // for the inbox to fail on.
  for (const fs::path& dir : {pulses_in(home), logs_latest_in(home), perch.dir}) {
    if (auto made = make_directory(dir);
        !made && made.error().fault == DirectoryFault::CannotCreate) {
      return unexpected("cannot create " + path_text(dir) + ": " + made.error().cause);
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

// Lets the caller's threads stop the receiver while it runs; afterwards asking does nothing.
struct Stopper {
  std::mutex mutex;
  Receiver* receiver = nullptr;
};

// Stops the receiver on a termination signal, or once the watched process has ended (looked at
// every second, by its identity, so that another process given its pid does not keep the perch),
// watched on a thread of its own while this lives.
class LeaveWatch {
 public:
  LeaveWatch(Receiver& receiver, std::optional<WatchedProcess> watched)
      : signals_(io_), timer_(io_), watched_(std::move(watched)) {
    std::error_code ec;
    for (int number : termination_signals()) signals_.add(number, ec);
    signals_.async_wait([&receiver](const std::error_code& wait_ec, int) {
      if (!wait_ec) receiver.stop();
    });
    if (watched_) look_at_watched(receiver);
    // Stop's request where the system has no termination signal for it (Windows).
    on_leave_request([&receiver] { receiver.stop(); });
    // The termination signals reach this thread alone, which waits for them: the others hold
    // them from join's first step on, so none is taken in the middle of their work (and none
    // waits there, as under ThreadSanitizer, until that thread next calls the system).
    thread_ = std::thread([this] {
      let_termination_signals_through();
      io_.run();
    });
  }
  LeaveWatch(const LeaveWatch&) = delete;
  LeaveWatch& operator=(const LeaveWatch&) = delete;
  ~LeaveWatch() {
    on_leave_request(nullptr);
    io_.stop();
    thread_.join();
  }

 private:
  void look_at_watched(Receiver& receiver) {
    timer_.expires_after(kWatchPoll);
    timer_.async_wait([this, &receiver](const std::error_code& wait_ec) {
      if (wait_ec) return;
      if (!is_process_running_as(watched_->pid, watched_->identity)) {
        receiver.stop();
        return;
      }
      look_at_watched(receiver);
    });
  }

  asio::io_context io_;
  asio::signal_set signals_;
  asio::steady_timer timer_;
  std::optional<WatchedProcess> watched_;
  std::thread thread_;
};

// The perch's hold on the hub while join runs. A thread of its own watches the helper
// (keep_hub_hold): one that ends by itself is said and started again; when it cannot be, join
// is made to leave, and fails saying why. The hold is let go in order on every way out.
class HubWatch {
 public:
  explicit HubWatch(std::optional<HubHold> hold) : hold_(std::move(hold)) {}
  HubWatch(const HubWatch&) = delete;
  HubWatch& operator=(const HubWatch&) = delete;
  ~HubWatch() { (void)leave(); }

  // `note` says what became of the helper; `leave` makes join leave. Both on the watch's thread.
  void start(std::function<void(const std::string&)> note, std::function<void()> leave) {
    if (!hold_) return;
    thread_ = std::thread([this, note = std::move(note), leave = std::move(leave)] {
      if (auto kept = keep_hub_hold(*hold_, stop_, note); !kept) {
        failure_ = kept.error();
        leave();
      }
    });
  }

  // Ends the watch and lets the hold go: why the watch gave up, if it did.
  std::optional<std::string> leave() {
    stop_.raise();
    if (thread_.joinable()) thread_.join();
    if (hold_) leave_hub(*hold_);
    return failure_;
  }

 private:
  std::optional<HubHold> hold_;
  CancelSignal stop_;
  std::thread thread_;
  std::optional<std::string> failure_;
};

// ---- a start that fails -------------------------------------------------------------------

// A file as it was before this join replaced it. Its modification time comes back with it, as
// the start-time rule judges the record's pid by it.
struct SavedFile {
  std::string bytes;
  fs::file_time_type written;
};

std::optional<SavedFile> save_file(const fs::path& path) {
  auto bytes = read_file(path);
  std::error_code ec;
  const auto written = fs::last_write_time(path, ec);
  if (!bytes || ec) return std::nullopt;
  return SavedFile{std::move(*bytes), written};
}

void restore_file(const fs::path& path, const std::optional<SavedFile>& saved) {
  std::error_code ec;
  if (!saved) {
    fs::remove(path, ec);
    return;
  }
  if (!replace_file(path, saved->bytes, FileSync::Durable)) return;
  fs::last_write_time(path, saved->written, ec);
}

// What a start made so far, so that a start that fails takes it away again.
struct StartMade {
  bool perch = false;  // the perch directory
  bool inbox = false;
  bool locked = false;  // the perch's lock is held: no other join is inside
  bool record = false;
  bool join_process = false;
  std::optional<SavedFile> earlier_record;
  std::optional<SavedFile> earlier_join_process;
  bool registered = false;
};

// No entry at all, not even a link that leads nowhere (which is not this join's to remove).
bool is_absent(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

// Whether a message reached the perch meanwhile: an entry in its inbox, or a row in its spool
// (a spool that cannot be read counts as holding one).
bool holds_message(const Perch& perch) {
  if (const auto entries = list_directory(perch.inbox); entries && !entries->empty()) return true;
  if (!entry_exists(perch_entry(perch.dir, PerchEntry::Spool))) return false;
  const auto capacity = spool_capacity(perch.dir);
  return !capacity || capacity->message_count > 0;
}

// Takes away what the failed start made: its registry row, its record and ".join" (the earlier
// ones come back), and the perch directory it made unless a message is in it now. Without the
// lock only directories that are empty go, as another join may be on its way into them.
void undo_start(const Perch& perch, const StartMade& made) {
  if (made.registered) (void)unregister_agent(perch.id, perch.pid, perch.kivery);
  if (made.record) restore_file(perch_entry(perch.dir, PerchEntry::Info), made.earlier_record);
  if (made.join_process) {
    restore_file(perch_entry(perch.dir, PerchEntry::JoinProcess), made.earlier_join_process);
  }
  std::error_code ec;
  if (made.perch && made.locked && !holds_message(perch)) {
    fs::remove_all(perch.dir, ec);
    return;
  }
  if (made.inbox) fs::remove(perch.inbox, ec);
  if (made.perch) fs::remove(perch.dir, ec);
}

// Set by the console-close handler's request, cleared never: the process ends after it.
struct LeaveSignal {
  std::promise<void> done;
  std::atomic<bool> requested{false};
};

}  // namespace

std::optional<JoinFailure> join_refusal(const JoinRequest& request) {
  if (!names_perch(request.id)) {
    return JoinFailure{JoinFailureKind::Usage, "\"" + lossy_utf8(request.id) + "\" names no perch"};
  }
  // Stop removes a working perch whole, spool included: a perch that receives keeps another state.
  if (request.state == PerchState::Working) {
    return JoinFailure{JoinFailureKind::Usage,
                       "join cannot hold a perch in state working: stop would remove its messages"};
  }
  return std::nullopt;
}

Result<void, JoinFailure> join_perch(const fs::path& home, const JoinRequest& request,
                                     const JoinEvents& events) {
  if (auto refused = join_refusal(request)) return unexpected(std::move(*refused));
  // From here on a termination signal waits until join can leave in order, and then makes it
  // leave: one that came sooner would end it by its default action with half a perch made. A
  // start that fails returns with them held: what it made is undone, and the process ends.
  hold_termination_signals();
  Perch perch;
  perch.id = request.id;
  perch.kivery = kivery_dir(home);
  perch.dir = *perch_dir(perch.kivery, request.id);
  perch.inbox = perch_entry(perch.dir, PerchEntry::Inbox);
  perch.pid = current_pid();
  // Before anything is made: a perch that others could change is not this user's to receive in.
  const fs::path store = perch_entry(perch.dir, PerchEntry::Spool);
  if (auto refused = untrusted_entries({home, perch.kivery, perch.dir}, &store)) {
    return unexpected(failed(*refused));
  }
  std::optional<std::uint32_t> parent = parent_pid();
  std::optional<WatchedProcess> watched;
  if (request.watch_pid) {
    const auto identity = process_identity(*request.watch_pid);
    if (!identity) {
      return unexpected(
          failed("process " + std::to_string(*request.watch_pid) + " to watch does not run"));
    }
    watched = WatchedProcess{*request.watch_pid, *identity};
    parent = request.watch_pid;
  }

  if (const auto holder = holding_process(perch.dir, perch.pid)) {
    return unexpected(failed(held_text(request.id, *holder)));
  }

  StartMade made;
  const auto fail = [&](std::string message) {
    undo_start(perch, made);
    return unexpected(failed(std::move(message)));
  };
  made.perch = is_absent(perch.dir);
  made.inbox = is_absent(perch.inbox);
  if (auto layout = make_layout(home, perch); !layout) return fail(layout.error());
  // Two joins started at once both find the perch free above: the lock, held until this process
  // ends, lets only one of them go on. The other names the winner once its record says who.
  const auto lock = try_lock_directory(perch.dir);
  if (!lock) return fail("cannot lock the perch: " + lock.error());
  if (!*lock) return unexpected(failed(held_text(request.id, await_holder(perch))));
  made.locked = true;
  // A ready marker here now is one that a join which ended without leaving left behind (this
  // join holds the lock): the perch is not live before this join is, and this join's marker
  // comes last, so that a marker beside its record is always its own.
  std::error_code stale_ec;
  fs::remove(perch_entry(perch.dir, PerchEntry::Ready), stale_ec);
  // So are the new files of a join killed while it wrote its record or markers.
  for (const auto& left : join_replacement_files(perch.dir)) fs::remove(left.path, stale_ec);
  (void)recover_staged_messages(perch.inbox);
  perch.started = utc_timestamp(std::chrono::system_clock::now());
  perch.session_id = new_session_id();
  // Both written whole and on disk before the perch counts as joined: a reader sees the old
  // record or the new one, never half of one. ".join" goes first, so the record is judged by
  // this process's identity from the moment it names it.
  const fs::path record_file = perch_entry(perch.dir, PerchEntry::Info);
  const fs::path join_file = perch_entry(perch.dir, PerchEntry::JoinProcess);
  made.earlier_record = save_file(record_file);
  made.earlier_join_process = save_file(join_file);
  if (auto identity = process_identity(perch.pid)) {
    made.join_process = true;
    if (auto written = write_join_process(perch.dir, {perch.pid, *identity, perch.session_id});
        !written) {
      return fail("cannot write the perch record: " + written.error());
    }
  }
  made.record = true;
  if (auto written = write_perch_record(
          perch.dir, {perch.id, perch.pid, perch.started, perch.session_id, request.state, parent});
      !written) {
    return fail("cannot write the perch record: " + written.error());
  }

  // The receiver's threads and the hub's watch report through one lock, never two at once.
  auto reporting = std::make_shared<std::mutex>();
  const auto problem = [&events, reporting](const std::string& text) {
    std::lock_guard<std::mutex> held(*reporting);
    if (events.problem) events.problem(text);
  };
  const ReceiverEvents receiving{[&events, reporting](const InboxMessage& message) {
                                   std::lock_guard<std::mutex> held(*reporting);
                                   if (events.message) events.message(message);
                                 },
                                 problem};
  Receiver receiver(perch.dir, receiving);
  auto address = receiver.listen();
  if (!address) return fail(address.error());
  made.registered = true;
  if (auto registered = register_agent(perch.id, *address, perch.pid, perch.started, perch.kivery);
      !registered) {
    return fail("cannot register " + *address + ": " + error_text(registered.error()));
  }
  receiver.show_queued();
  // With a hub, the perch is held there too before it is ready: a join of another machine that
  // holds it refuses this one. Its messages come from the hub into the spool, shown as queued.
  auto hub_hold = hold_on_hub(home, perch.id, perch.dir);
  if (!hub_hold) return fail(hub_hold.error());
  HubWatch hub_watch(std::move(*hub_hold));

  // The leaving is in place before the ready marker says the perch is live: a signal from then
  // on stops the receiver, and a stop asked for before the receiver runs makes it return at
  // once, so no request is lost.
  LeaveWatch leave_watch(receiver, std::move(watched));
  auto leave = std::make_shared<LeaveSignal>();
  on_console_close([leave, &receiver] {
    if (leave->requested.exchange(true)) return;
    auto done = leave->done.get_future();
    receiver.stop();
    done.wait_for(kConsoleCloseWait);
  });
  auto stopper = std::make_shared<Stopper>();
  stopper->receiver = &receiver;
  if (events.can_leave) {
    events.can_leave([stopper] {
      std::lock_guard<std::mutex> held(stopper->mutex);
      if (stopper->receiver != nullptr) stopper->receiver->stop();
    });
  }
  hub_watch.start(problem, [stopper] {
    std::lock_guard<std::mutex> held(stopper->mutex);
    if (stopper->receiver != nullptr) stopper->receiver->stop();
  });
  if (auto ready = write_perch_marker(perch.dir, PerchEntry::Ready); !ready) {
    on_console_close(nullptr);
    {
      std::lock_guard<std::mutex> held(stopper->mutex);
      stopper->receiver = nullptr;
    }
    return fail("cannot write " + path_text(perch_entry(perch.dir, PerchEntry::Ready)) + ": " +
                ready.error());
  }
  if (events.joined) events.joined(*address);

  receiver.run();
  {
    std::lock_guard<std::mutex> held(stopper->mutex);
    stopper->receiver = nullptr;
  }
  // Leaving: no longer live for senders first, then out of the registry, then the receiver goes
  // (at the return): connections still open are reset, so their senders fall back to the spool.
  // The record stays, and ".join" with it: whoever later finds this pid in the record judges it
  // by this process's identity, which no other process shares.
  std::error_code ec;
  fs::remove(perch_entry(perch.dir, PerchEntry::Ready), ec);
  const auto hub_failure = hub_watch.leave();
  const auto unregistered = unregister_agent(perch.id, perch.pid, perch.kivery);
  on_console_close(nullptr);
  if (leave->requested) leave->done.set_value();
  // A row left behind names this process's address after it is gone: say so.
  if (!unregistered) {
    return unexpected(failed("left " + perch.id + ", but its registry row could not be removed: " +
                             error_text(unregistered.error())));
  }
  // Staying without the hub would leave the perch's messages through it waiting unseen.
  if (hub_failure) {
    return unexpected(failed(*hub_failure + "; the join of " + perch.id +
                             " left, as its messages through the hub would wait unseen"));
  }
  return {};
}

}  // namespace kiv
