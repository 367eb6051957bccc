// The OS-neutral half of the test support; support_posix.cc and support_win32.cc hold the rest.

#include "support.h"

#include <fstream>
#include <random>
#include <sstream>

#include "common/files.h"
#include "common/perch.h"
#include "common/process.h"
#include "common/text.h"

namespace kiv::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  for (;;) {
    path_ = fs::temp_directory_path() / ("kiv-test-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(path_, ec)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Permissions changed by a test must not keep the tree from being removed.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

HomeTest::HomeTest() : qor_home_("QOR_HOME", path_text(temp_.path() / "home")) {}

fs::path fake_git_dir() {
  return utf8_path(KIV_BINARY_DIR) / "fake-git";
}

void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::string read_file_or_empty(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string info_json(std::string_view pid_json, std::string_view state, std::string_view extra) {
  std::string text = R"({"kiv_id":"k","started":"2026-01-01T00:00:00Z","mode":"m","pid":)";
  text += pid_json;
  text += R"(,"session_id":"s","state":")";
  text += state;
  text += '"';
  if (!extra.empty()) {
    text += ',';
    text += extra;
  }
  text += '}';
  return text;
}

std::optional<std::uint32_t> await_join_ready(const fs::path& perch,
                                              std::optional<std::uint32_t> pid,
                                              const std::function<bool()>& ended,
                                              std::chrono::milliseconds limit) {
  const auto ready = [&]() -> std::optional<std::uint32_t> {
    const auto recorded = read_perch_pid(perch);
    if (!recorded || (pid && *recorded != *pid)) return std::nullopt;
    // Asked each time: a process that has just started may not show its identity yet.
    if (const auto identity = process_identity(*recorded)) {
      const auto process = read_join_process(perch);
      if (!process || process->pid != *recorded || process->identity != *identity) {
        return std::nullopt;
      }
    } else if (!pid) {
      return std::nullopt;  // nothing tells that the recorded process runs
    }
    if (!entry_exists(perch_entry(perch, PerchEntry::Ready))) return std::nullopt;
    return recorded;
  };
  std::optional<std::uint32_t> found;
  (void)eventually([&] { return (found = ready()) || ended(); }, limit);
  return found;
}

bool await_join_ready(const fs::path& perch, BackgroundProcess& join,
                      std::chrono::milliseconds limit) {
  const auto ended = [&] { return join.wait(std::chrono::milliseconds(0)).has_value(); };
  return await_join_ready(perch, join.pid(), ended, limit).has_value();
}

std::string BackgroundProcess::out() const {
  return read_file_or_empty(io_.path() / "out");
}

std::string BackgroundProcess::err() const {
  return read_file_or_empty(io_.path() / "err");
}

}  // namespace kiv::testing
