#include "common/kivery.h"

#include <system_error>

#include "common/fatal.h"
#include "common/files.h"
#include "common/platform.h"
#include "common/text.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Creates `path` with its parents unless it exists; a directory made meanwhile by another
// process is not an error.
void ensure_directory(const fs::path& path, const char* failure) {
  if (entry_exists(path)) return;
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec && !entry_exists(path)) fatal(failure, ec.message());
}

fs::path fixed_dir(std::initializer_list<const char*> components, const char* failure) {
  fs::path path = qor_home();
  for (const char* c : components) path /= c;
  ensure_directory(path, failure);
  return path;
}

std::optional<fs::path> perch_entry(std::string_view id, const char* name) {
  auto dir = perch_dir(id);
  if (!dir) return std::nullopt;
  return *dir / name;
}

}  // namespace

bool names_perch(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find_first_of("\\/:") == id.npos;
}

fs::path qor_home() {
  const EnvVar env = read_env("QOR_HOME");
  if (env.text && !env.text->empty()) {
    fs::path home = utf8_path(*env.text);
    ensure_directory(home, "Failed to create QOR_HOME directory");
    return home;
  }
  fs::path home = default_qor_home();
  ensure_directory(home, "Failed to create qor home directory");
  return home;
}

fs::path default_qor_home() {
  return os_default_qor_home();
}

fs::path kivery_dir() {
  return fixed_dir({"kivery"}, "Failed to create kivery directory");
}

fs::path tracked_dir() {
  return fixed_dir({"morviks", "tracked"}, "Failed to create morvik directory");
}

fs::path status_dir() {
  return fixed_dir({"status"}, "Failed to create status directory");
}

fs::path session_cache_path() {
  return kivery_dir() / ".session-cache";
}

fs::path seed_dir() {
  return tracked_dir() / "seed";
}

std::optional<fs::path> perch_dir(std::string_view id) {
  fs::path kivery = kivery_dir();
  if (!names_perch(id)) return std::nullopt;
  return kivery / utf8_path(id);
}

std::optional<fs::path> ready_marker_path(std::string_view id) {
  return perch_entry(id, "ready");
}

std::optional<fs::path> perch_info_path(std::string_view id) {
  return perch_entry(id, "info.json");
}

std::optional<fs::path> tracked_agent_dir(std::string_view id) {
  fs::path tracked = tracked_dir();
  if (!names_perch(id)) return std::nullopt;
  return tracked / "agents" / utf8_path(id);
}

std::optional<fs::path> tracked_agent_info_path(std::string_view id) {
  auto dir = tracked_agent_dir(id);
  if (!dir) return std::nullopt;
  return *dir / "info.json";
}

}  // namespace kiv
