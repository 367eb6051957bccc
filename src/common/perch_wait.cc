#include "common/perch_wait.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "common/directory_watch.h"
#include "common/files.h"
#include "common/perch.h"
#include "common/text.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Where the system gives no notification: look this often.
constexpr milliseconds kSlowLook{1000};
// How long after data is written to the spool without the marker the wait looks: a writer
// that leaves no marker is done by then, as a rule, and one that does is not looked at halfway.
constexpr milliseconds kSpoolSettle{20};
// Where a watch may miss the inbox's files (Windows): list them this often.
constexpr milliseconds kInboxSweep{1000};
// After an entry that goes only with the perch is removed, how long the wait holds no watch on
// it: the perch itself is probably on its way out, and on Windows a watch would keep it, marked
// for deletion (Wine never tells a watch that its directory was removed).
constexpr milliseconds kLetGo{50};

const std::string kInbox = perch_entry_name(PerchEntry::Inbox);
const std::string kMarker = perch_entry_name(PerchEntry::HasMessages);
const std::string kSpool = perch_entry_name(PerchEntry::Spool);

const std::string kRecord = perch_entry_name(PerchEntry::Info);

// Whether the change is the removal of an entry that goes only with the perch itself (the
// spool, the record, the inbox), whose other entries (markers, files written under a temporary
// name and renamed) come and go all the time.
bool goes_only_with_the_perch(const WatchedChange& c) {
  return c.change == EntryChange::Removed &&
         (c.name == kSpool || c.name == kRecord || c.name == kInbox);
}

bool is_inbox_message(const std::string& name) {
  return name.starts_with(kInbox + "/") && name.ends_with(".msg");
}

// What a change in the perch says about a message landing.
enum class Landing {
  No,
  Now,   // look now: kiv's writers write the marker once their rows are in, a receiver renames
         // a whole ".msg" file into the inbox, or the system lost count
  Soon,  // data written to the spool by a writer that may still be writing: look once it had
         // time to finish (kiv's own writers mark the end, another program may not)
};

// A writer of the spool writes its data, and kiv's writers the marker after it; a reader only
// makes, opens and removes "-wal" and "-shm", and closes: none of that counts, so a look never
// wakes the wait again.
Landing landing(const WatchedChange& c) {
  if (c.name.empty()) return Landing::Now;
  if (c.name == kMarker || is_inbox_message(c.name)) {
    return c.change == EntryChange::Removed ? Landing::No : Landing::Now;
  }
  if ((c.name == kSpool || c.name == kSpool + "-wal") && c.change == EntryChange::Written) {
    return Landing::Soon;
  }
  return Landing::No;
}

// The ".msg" names in the inbox now.
std::set<std::string> inbox_messages(const fs::path& perch) {
  std::set<std::string> names;
  const auto entries = list_directory(perch_entry(perch, PerchEntry::Inbox));
  if (!entries) return names;
  for (const auto& entry : *entries) {
    if (entry.path().extension() == ".msg") names.insert(path_text(entry.path().filename()));
  }
  return names;
}

// What the wait watches: the perch with its inbox, or, while the perch is missing, the kivery
// for the perch to be made again; nothing where the system gives no notification.
struct Armed {
  std::optional<DirectoryWatch> watch;
  bool on_perch = false;
};

Armed arm(const fs::path& perch) {
  Armed armed;
  armed.on_perch = is_perch_directory(perch);
  if (armed.on_perch) {
    armed.watch = watch_directory(perch, {kInbox});
  } else {
    armed.watch = watch_directory(perch.parent_path(), {});
  }
  return armed;
}

}  // namespace

WaitEnd wait_for_arrival(const fs::path& perch, Clock::time_point deadline,
                         const std::function<bool()>& arrived, const WaitControl& control) {
  const std::string perch_name = path_text(perch.filename());
  const bool sweep_inbox = !watch_reports_subdirectories_surely();
  const auto progress_every = std::max(control.progress_every, milliseconds(1));
  auto next_progress = Clock::now() + progress_every;
  std::optional<Armed> armed;
  std::set<std::string> swept;
  auto next_look = Clock::time_point::max();  // the slow look or the sweep, whichever applies
  auto settled = Clock::time_point::max();    // a look put off until the spool's writer is done
  for (;;) {
    if (control.cancel != nullptr && control.cancel->raised()) return WaitEnd::Cancelled;
    if (!armed) {
      // Watch first, then look: what lands in between is seen by the one or the other.
      armed = arm(perch);
      if (sweep_inbox && armed->on_perch) swept = inbox_messages(perch);
      next_look = armed->watch && !(sweep_inbox && armed->on_perch)
                      ? Clock::time_point::max()
                      : Clock::now() + (armed->watch ? kInboxSweep : kSlowLook);
      settled = Clock::time_point::max();
      if (arrived()) return WaitEnd::Arrived;
    }
    const auto now = Clock::now();
    if (now >= deadline) return WaitEnd::TimedOut;
    if (control.on_progress && now >= next_progress) {
      control.on_progress();
      next_progress = Clock::now() + progress_every;
    }
    auto until = std::min({deadline, next_look, settled});
    if (control.on_progress) until = std::min(until, next_progress);
    const auto limit = std::chrono::ceil<milliseconds>(until - Clock::now());

    if (!armed->watch) {
      if (wait_for_cancel(control.cancel, limit)) return WaitEnd::Cancelled;
      if (Clock::now() >= next_look) armed.reset();  // look, and try to watch again
      continue;
    }
    const WatchWake wake = wait_for_changes(*armed->watch, control.cancel, limit);
    if (wake.end == WatchEnd::Cancelled) return WaitEnd::Cancelled;
    bool look = false;
    bool again = wake.end == WatchEnd::Lost;
    bool let_go = false;
    for (const WatchedChange& c : wake.changes) {
      if (!armed->on_perch) {
        again = again || c.name == perch_name || c.name.empty();
        continue;
      }
      const Landing landed = landing(c);
      look = look || landed == Landing::Now ||
             (c.change != EntryChange::Removed &&
              std::find(control.also_entries.begin(), control.also_entries.end(), c.name) !=
                  control.also_entries.end());
      if (landed == Landing::Soon) settled = std::min(settled, Clock::now() + kSpoolSettle);
      if (c.name == kInbox && c.change == EntryChange::Made) again = true;  // watch it too
      if (goes_only_with_the_perch(c)) again = let_go = true;
    }
    if (armed->on_perch && sweep_inbox && Clock::now() >= next_look) {
      auto listed = inbox_messages(perch);
      look = look || std::any_of(listed.begin(), listed.end(),
                                 [&](const std::string& n) { return !swept.contains(n); });
      swept = std::move(listed);
      next_look = Clock::now() + kInboxSweep;
    }
    if (again) {
      // Armed anew, which looks.
      armed.reset();
      if (let_go) {
        const auto pause =
            std::min(kLetGo, std::chrono::ceil<milliseconds>(deadline - Clock::now()));
        if (pause.count() > 0 && wait_for_cancel(control.cancel, pause)) return WaitEnd::Cancelled;
      }
      continue;
    }
    if (Clock::now() >= settled) look = true;
    if (look) {
      settled = Clock::time_point::max();
      if (arrived()) return WaitEnd::Arrived;
    }
  }
}

}  // namespace kiv
