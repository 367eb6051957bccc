#include "common/ended_perch.h"

#include <atomic>
#include <string>
#include <system_error>

#include "common/directory_lock.h"
#include "common/files.h"
#include "common/inbox_files.h"
#include "common/paths.h"
#include "common/perch.h"
#include "common/process.h"
#include "common/spool.h"
#include "common/text.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// A name that begins with "." is the kivery's own: no perch id has it, and no walk of the
// perches visits it.
fs::path aside_name(const fs::path& perch) {
  static std::atomic<unsigned> count{0};
  return perch.parent_path() /
         utf8_path(".ended-" + std::to_string(current_pid()) + "-" + std::to_string(++count));
}

bool has_message_files(const fs::path& perch) {
  return !list_messages(perch_entry(perch, PerchEntry::Inbox)).files.empty();
}

// Whether nothing waits in the place aside. Its spool is closed to writers in the same look, so
// that nothing can be stored there after it.
bool empty_aside(const fs::path& aside) {
  if (has_message_files(aside)) return false;
  if (!entry_exists(perch_entry(aside, PerchEntry::Spool))) return true;
  const auto retired = retire_empty_spool(aside);
  return retired && *retired;
}

// The messages waiting aside, sent to the new perch of the id with their ids; whether all went.
bool send_on(const AsidePerch& aside) {
  if (has_message_files(aside.aside)) return false;
  const auto waiting = messages_after(aside.aside, 0);
  if (!waiting) return false;
  const std::string id = path_text(aside.perch.filename());
  const fs::path kivery = aside.perch.parent_path();
  for (const auto& m : *waiting) {
    if (!enqueue_message(id, m.from_id, m.body, m.refs, kivery)) return false;
  }
  return true;
}

}  // namespace

std::optional<AsidePerch> set_perch_aside(const fs::path& perch) {
  std::error_code ec;
  if (fs::symlink_status(perch, ec).type() != fs::file_type::directory) return std::nullopt;
  // Held while the perch moves: no join, nor the session's idle hook, comes in between the look
  // and the move.
  const auto lock = try_lock_directory(perch);
  if (!lock || !*lock) return std::nullopt;
  const fs::path waiter = perch_entry(perch, PerchEntry::Waiter);
  std::optional<Result<std::optional<DirectoryLock>, std::string>> waiter_lock;
  if (fs::symlink_status(waiter, ec).type() == fs::file_type::directory) {
    waiter_lock.emplace(try_lock_directory(waiter));
    if (!*waiter_lock || !**waiter_lock) return std::nullopt;
  }
  if (holds_waiting_messages(perch)) return std::nullopt;
  AsidePerch aside{perch, aside_name(perch)};
  fs::rename(perch, aside.aside, ec);
  if (ec) return std::nullopt;
  return aside;
}

AsideEnd remove_set_aside(const AsidePerch& aside) {
  std::error_code ec;
  if (empty_aside(aside.aside)) {
    fs::remove_all(aside.aside, ec);
    return AsideEnd::Removed;
  }
  // A new directory of that name that is still empty (a sender on its way in) is replaced.
  fs::rename(aside.aside, aside.perch, ec);
  if (!ec) return AsideEnd::Restored;
  if (!send_on(aside)) return AsideEnd::LeftAside;
  fs::remove_all(aside.aside, ec);
  return AsideEnd::Restored;
}

}  // namespace kiv
