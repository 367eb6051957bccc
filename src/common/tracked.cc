#include "common/tracked.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/environment.h"
#include "common/files.h"
#include "common/git.h"
#include "common/home.h"
#include "common/paths.h"
#include "common/perch.h"
#include "common/records.h"
#include "common/text.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Splits at LF, dropping a CR just before it; the last line needs no LF.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

bool starts_with_white_space(std::string_view text) {
  // A white-space character is at most 3 bytes long, so 4 bytes are enough to see it.
  const std::string_view head = text.substr(0, 4);
  return !head.empty() && trim_unicode(head).data() != head.data();
}

// The last component of a path under Windows rules ("/" and "\" both separate, "." components
// vanish, a trailing separator is ignored); none when it ends in ".." or is only a prefix (a
// drive, or the server and share of a UNC path) or a root.
std::optional<std::string> last_component(std::string_view path) {
  const auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  const auto skip_part = [&](std::string_view& p) {
    while (!p.empty() && !is_sep(p.front())) p.remove_prefix(1);
    if (!p.empty()) p.remove_prefix(1);
  };
  if (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])) {
    path.remove_prefix(2);
    skip_part(path);  // server
    skip_part(path);  // share
  } else if (path.size() >= 2 && path[1] == ':' &&
             ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    path.remove_prefix(2);
  }
  std::string_view last;
  while (!path.empty()) {
    const auto sep = path.find_first_of("/\\");
    const std::string_view part = path.substr(0, sep);
    if (!part.empty() && part != ".") last = part;
    if (sep == std::string_view::npos) break;
    path.remove_prefix(sep + 1);
  }
  if (last.empty() || last == "..") return std::nullopt;
  return std::string(last);
}

std::string git_text(const std::vector<std::string>& args) {
  auto result = run_git(args, kGitLimit);
  return result.has_value() ? std::move(result.value()) : std::string();
}

WorktreeState worktree_state(const std::string& path) {
  std::uint64_t changed = 0;
  for (auto line : split_lines(git_text({"-C", path, "status", "--porcelain"}))) {
    if (!line.empty()) ++changed;
  }
  if (changed > 0) return {WorktreeStateKind::Dirty, changed};
  const std::string output = git_text({"-C", path, "rev-list", "--count", "HEAD"});
  std::string_view count = output;  // already trimmed by the runner
  if (count.starts_with('+')) count.remove_prefix(1);
  const std::uint64_t commits = parse_decimal(count).value_or(0);
  if (commits > 1) return {WorktreeStateKind::Local, commits - 1};
  return {};
}

std::optional<TrackedSummary> summary_from_perch_record(const fs::path& home,
                                                        std::string_view agent_id) {
  const auto perch = perch_dir(kivery_in(home), agent_id);
  if (!perch) return std::nullopt;
  const auto text = read_file(perch_entry(*perch, PerchEntry::Info));
  // Loose about the shape, strict about the text, as for every record: a leading byte-order
  // mark is content that is no JSON (the library would skip it).
  if (!text || !is_valid_utf8(*text) || text->starts_with("\xEF\xBB\xBF")) return std::nullopt;
  const nlohmann::json json = nlohmann::json::parse(*text, nullptr, false);
  if (json.is_discarded()) return std::nullopt;
  TrackedSummary summary;
  summary.last_machine = machine_name();
  if (json.is_object()) {
    if (auto it = json.find("started"); it != json.end() && it->is_string()) {
      summary.last_started = it->get<std::string>();
    }
    if (auto it = json.find("project_history");
        it != json.end() && it->is_array() && !it->empty() && it->front().is_string() &&
        !it->front().get_ref<const std::string&>().empty()) {
      summary.last_project = it->front().get<std::string>();
    }
  }
  return summary;
}

}  // namespace

std::vector<PorcelainEntry> parse_worktree_list(std::string_view text) {
  std::string normalized;
  normalized.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalized += text[i];
  }
  std::vector<PorcelainEntry> entries;
  std::string_view rest = normalized;
  for (;;) {
    const auto gap = rest.find("\n\n");
    PorcelainEntry entry;
    bool has_path = false;
    for (auto line : split_lines(rest.substr(0, gap))) {
      line = trim_unicode_end(line);
      if (line.empty()) continue;
      if (line.starts_with("worktree ")) {
        entry.path = std::string(line.substr(9));
        has_path = true;
      } else if (line.starts_with("branch ")) {
        entry.branch = std::string(line.substr(7));
      } else if (line == "bare") {
        entry.bare = true;
      } else if (line == "prunable" || line.starts_with("prunable ")) {
        entry.prunable = true;
      }
    }
    if (has_path) entries.push_back(std::move(entry));
    if (gap == std::string_view::npos) break;
    rest.remove_prefix(gap + 2);
  }
  return entries;
}

std::optional<BranchClass> classify_branch(std::string_view branch) {
  constexpr std::string_view heads = "refs/heads/";
  if (!branch.starts_with(heads)) return std::nullopt;
  const std::string_view name = branch.substr(heads.size());
  if (name.starts_with("a-")) {
    if (name.size() == 2) return std::nullopt;
    return BranchClass{WorktreeKind::Agent, std::string(name.substr(2))};
  }
  if (name.starts_with("p-") && name.size() > 2) {
    return BranchClass{WorktreeKind::Project, std::string(name.substr(2))};
  }
  return std::nullopt;
}

std::vector<std::string> parse_prune_dry_run(std::string_view text) {
  constexpr std::string_view marker = "worktrees/";
  std::vector<std::string> names;
  for (auto line : split_lines(text)) {
    line = trim_unicode(line);
    const auto at = line.find(marker);
    if (at == std::string_view::npos || !line.starts_with("Removing")) continue;
    std::string_view rest = line.substr(at + marker.size());
    std::size_t end = 0;
    while (end < rest.size() && rest[end] != ':' && !starts_with_white_space(rest.substr(end))) {
      ++end;
    }
    if (end > 0) names.emplace_back(rest.substr(0, end));
  }
  return names;
}

TrackedStatus inspect_tracked(const fs::path& home) {
  TrackedStatus status;
  auto version = run_git({"--version"}, kGitLimit);
  if (!version.has_value() && version.error().kind == GitErrorKind::SpawnFailed) {
    status.git_missing = true;
    return status;
  }
  const fs::path seed = seed_in(tracked_dir(home));
  if (!entry_exists(seed / "HEAD")) return status;
  const std::string seed_text = path_text(seed);

  const std::string listing = git_text({"-C", seed_text, "worktree", "list", "--porcelain"});
  for (auto& entry : parse_worktree_list(listing)) {
    if (entry.bare) {
      status.worktrees.push_back(TrackedWorktree{{}, {}, {}, WorktreeKind::Seed});
    } else if (entry.prunable) {
      if (auto name = last_component(entry.path)) status.orphans.push_back(std::move(*name));
    } else if (entry.branch) {
      if (auto branch_class = classify_branch(*entry.branch)) {
        status.worktrees.push_back(TrackedWorktree{worktree_state(entry.path),
                                                   std::move(branch_class->id),
                                                   entry.branch->substr(11), branch_class->kind});
      }
    }
  }

  // Which stream the rehearsal reports on depends on git's version (2.39: standard error), so
  // both are read, standard output first.
  auto rehearsal =
      run_git_streams({"-C", seed_text, "worktree", "prune", "--dry-run", "--verbose"}, kGitLimit);
  const std::string rehearsal_text =
      rehearsal.has_value() ? rehearsal->out + "\n" + rehearsal->err : std::string();
  for (auto& name : parse_prune_dry_run(rehearsal_text)) {
    if (std::find(status.orphans.begin(), status.orphans.end(), name) == status.orphans.end()) {
      status.orphans.push_back(std::move(name));
    }
  }
  status.seed_initialized = true;
  return status;
}

std::optional<TrackedSummary> load_tracked_summary(const fs::path& home,
                                                   std::string_view agent_id) {
  if (!names_perch(agent_id)) return std::nullopt;
  if (const auto path = tracked_agent_info_in(tracked_in(home), agent_id)) {
    if (const auto text = read_file(*path)) {
      if (auto info = parse_tracked_agent_info(*text)) {
        return TrackedSummary{std::move(info->last_started), std::move(info->last_machine_name),
                              std::move(info->last_project_name)};
      }
    }
  }
  return summary_from_perch_record(home, agent_id);
}

}  // namespace kiv
