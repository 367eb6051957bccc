#include "common/paths.h"

#include "common/text.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEntryNames[] = {"info.json", "ready",     ".idle-ready", ".has-messages",
                                       "poison",    "inbox",     "spool.db",    ".join",
                                       ".activity", ".too-long", ".waiter"};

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

std::optional<fs::path> perch_dir(const fs::path& kivery, std::string_view id) {
  if (!names_perch(id)) return std::nullopt;
  return kivery / utf8_path(id);
}

const char* perch_entry_name(PerchEntry entry) {
  return kEntryNames[static_cast<std::size_t>(entry)];
}

fs::path perch_entry(const fs::path& perch, PerchEntry entry) {
  return perch / perch_entry_name(entry);
}

fs::path seed_in(const fs::path& tracked) {
  return tracked / "seed";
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
