#include "common/home.h"

#include "common/environment.h"
#include "common/fatal.h"
#include "common/file_system.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Creates `path` with its parents unless it exists. An entry there that is not a directory is
// returned as it is: whatever then uses it fails in its own way.
fs::path ensure_directory(fs::path path, const char* failure) {
  if (auto made = make_directory(path);
      !made && made.error().fault == DirectoryFault::CannotCreate) {
    fatal(failure, made.error().cause);
  }
  return path;
}

std::optional<fs::path> perch_entry_of(std::string_view id, PerchEntry entry) {
  auto dir = perch_dir(id);
  if (!dir) return std::nullopt;
  return perch_entry(*dir, entry);
}

}  // namespace

fs::path qor_home() {
  const EnvVar env = read_env("QOR_HOME");
  if (env.text && !env.text->empty()) {
    return ensure_directory(utf8_path(*env.text), "Failed to create QOR_HOME directory");
  }
  return ensure_directory(default_qor_home(), "Failed to create qor home directory");
}

fs::path default_qor_home() {
  return os_default_qor_home();
}

fs::path kivery_dir(const fs::path& home) {
  return ensure_directory(kivery_in(home), "Failed to create kivery directory");
}

fs::path tracked_dir(const fs::path& home) {
  return ensure_directory(tracked_in(home), "Failed to create morvik directory");
}

fs::path status_dir(const fs::path& home) {
  return ensure_directory(status_in(home), "Failed to create status directory");
}

fs::path kivery_dir() {
  return kivery_dir(qor_home());
}

fs::path tracked_dir() {
  return tracked_dir(qor_home());
}

fs::path status_dir() {
  return status_dir(qor_home());
}

fs::path session_cache_path() {
  return session_cache_in(kivery_dir());
}

fs::path seed_dir() {
  return seed_in(tracked_dir());
}

std::optional<fs::path> perch_dir(std::string_view id) {
  return perch_dir(kivery_dir(), id);
}

std::optional<fs::path> ready_marker_path(std::string_view id) {
  return perch_entry_of(id, PerchEntry::Ready);
}

std::optional<fs::path> perch_info_path(std::string_view id) {
  return perch_entry_of(id, PerchEntry::Info);
}

std::optional<fs::path> tracked_agent_dir(std::string_view id) {
  return tracked_agent_in(tracked_dir(), id);
}

std::optional<fs::path> tracked_agent_info_path(std::string_view id) {
  return tracked_agent_info_in(tracked_dir(), id);
}

std::optional<std::string> untrusted_entry(const fs::path& path) {
  const EntryOwner found = entry_owner(path);
  const std::string shown = path_text(path);
  const std::string quoted = "'" + shown + "'";
  switch (found.trust) {
    case EntryTrust::Trusted:
    case EntryTrust::Missing:
      return std::nullopt;
    case EntryTrust::OtherOwner:
      return "refusing " + shown + ": it belongs to another user (uid " +
             std::to_string(found.owner) + "); make it yours with: chown " +
             std::to_string(found.user) + " " + quoted;
    case EntryTrust::GroupWritable:
      return "refusing " + shown +
             ": its group, which holds other users, can write it; mend with: chmod g-w " + quoted;
    case EntryTrust::OthersWritable:
      return "refusing " + shown + ": other users can write it; mend with: chmod go-w " + quoted;
  }
  return std::nullopt;
}

std::optional<std::string> untrusted_entries(std::initializer_list<fs::path> dirs,
                                             const fs::path* store) {
  for (const fs::path& dir : dirs) {
    if (auto found = untrusted_entry(dir)) return found;
  }
  if (store == nullptr) return std::nullopt;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path file = *store;
    file += suffix;
    if (auto found = untrusted_entry(file)) return found;
  }
  return std::nullopt;
}

}  // namespace kiv
