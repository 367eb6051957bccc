#include "common/kivery.h"

#include "common/fatal.h"
#include "common/files.h"
#include "common/perch.h"
#include "common/platform.h"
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

bool names_perch(std::string_view id) {
  // A leading "." is kept for the kivery's own entries (".registry", ".session-cache").
  if (id.empty() || id.front() == '.' || id.find_first_of("\\/:") != id.npos) return false;
  // A control character would let an id break the lines it is written into (the frame's marker
  // line, the session cache, the text output); C1 controls are U+0080 to U+009F in UTF-8.
  for (std::size_t i = 0; i < id.size(); ++i) {
    const auto c = static_cast<unsigned char>(id[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == 0xc2 && i + 1 < id.size() && static_cast<unsigned char>(id[i + 1]) <= 0x9f &&
        static_cast<unsigned char>(id[i + 1]) >= 0x80) {
      return false;
    }
  }
  return true;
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
  return perch_in(kivery_dir(), id);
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

fs::path kivery_dir(const fs::path& home) {
  return ensure_directory(kivery_in(home), "Failed to create kivery directory");
}

fs::path tracked_dir(const fs::path& home) {
  return ensure_directory(tracked_in(home), "Failed to create morvik directory");
}

fs::path status_dir(const fs::path& home) {
  return ensure_directory(status_in(home), "Failed to create status directory");
}

fs::path kivery_in(const fs::path& home) {
  return home / "kivery";
}

fs::path tracked_in(const fs::path& home) {
  return home / "morviks" / "tracked";
}

fs::path status_in(const fs::path& home) {
  return home / "status";
}

fs::path pulses_in(const fs::path& home) {
  return home / "pulses";
}

fs::path logs_latest_in(const fs::path& home) {
  return home / "logs_latest";
}

fs::path session_cache_in(const fs::path& kivery) {
  return kivery / ".session-cache";
}

fs::path registry_in(const fs::path& kivery) {
  return kivery / ".registry";
}

fs::path seed_in(const fs::path& tracked) {
  return tracked / "seed";
}

std::optional<fs::path> perch_in(const fs::path& kivery, std::string_view id) {
  if (!names_perch(id)) return std::nullopt;
  return kivery / utf8_path(id);
}

std::optional<fs::path> tracked_agent_in(const fs::path& tracked, std::string_view id) {
  if (!names_perch(id)) return std::nullopt;
  return tracked / "agents" / utf8_path(id);
}

std::optional<fs::path> tracked_agent_info_in(const fs::path& tracked, std::string_view id) {
  auto dir = tracked_agent_in(tracked, id);
  if (!dir) return std::nullopt;
  return *dir / "info.json";
}

}  // namespace kiv
