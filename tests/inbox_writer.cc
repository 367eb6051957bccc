#include "inbox_writer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include "common/file_system.h"
#include "common/files.h"
#include "common/process.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

// The stem of the next ".msg" name: the UTC time in nanoseconds, zero-padded so that names sort
// by it, made strictly increasing within the process (the clock may stand still or step back),
// and the pid, so that two processes never choose the same name.
std::string next_stem() {
  static std::atomic<std::uint64_t> last{0};
  const auto now =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  std::uint64_t previous = last.load();
  std::uint64_t chosen;
  do {
    chosen = std::max(now, previous + 1);
  } while (!last.compare_exchange_weak(previous, chosen));
  char text[48];
  std::snprintf(text, sizeof text, "%020llu-%lu", static_cast<unsigned long long>(chosen),
                static_cast<unsigned long>(current_pid()));
  return text;
}

// Puts a directory's entries on disk for many threads at once with as few syncs as may be: a
// caller is served by the first sync that starts after its call (so after its rename); callers
// that arrive while a sync runs share the next one.
Result<void, std::string> sync_directory_together(const fs::path& dir) {
  struct Group {
    std::uint64_t requested = 0;
    std::uint64_t completed = 0;
    bool running = false;
    std::optional<std::string> error;  // of the sync that completed last
  };
  static std::mutex mutex;
  static std::condition_variable done;
  static std::map<fs::path, Group> groups;
  std::unique_lock<std::mutex> lock(mutex);
  Group& group = groups[dir];
  const std::uint64_t mine = ++group.requested;
  while (group.completed < mine) {
    if (group.running) {
      done.wait(lock);
      continue;
    }
    group.running = true;
    const std::uint64_t covered = group.requested;
    lock.unlock();
    auto synced = sync_directory(dir);
    lock.lock();
    group.running = false;
    group.completed = covered;
    group.error = synced ? std::nullopt : std::optional<std::string>(synced.error());
    done.notify_all();
  }
  if (group.error) return unexpected(*group.error);
  return {};
}

void discard_message(const StagedMessage& staged) {
  std::error_code ec;
  fs::remove(staged.part, ec);
}

Result<void, std::string> publish_message(const StagedMessage& staged) {
  if (auto renamed = rename_replacing(staged.part, staged.final); !renamed) return renamed;
  return sync_directory_together(staged.final.parent_path());
}

}  // namespace

Result<StagedMessage, std::string> stage_message(const fs::path& inbox,
                                                 const InboxMessage& message) {
  const std::string stem = next_stem();
  StagedMessage staged{inbox / ("." + stem + ".part"), inbox / (stem + ".msg")};
  if (auto written = write_new_file(staged.part, message_json(message) + "\n", FileSync::Durable);
      !written) {
    discard_message(staged);
    return unexpected(written.error());
  }
  return staged;
}

Result<fs::path, std::string> store_message(const fs::path& inbox, const InboxMessage& message) {
  auto staged = stage_message(inbox, message);
  if (!staged) return unexpected(staged.error());
  if (auto published = publish_message(*staged); !published) {
    discard_message(*staged);
    return unexpected(published.error());
  }
  return staged->final;
}

}  // namespace kiv::testing
