#pragma once
// The tracked directory: the seed repository (a bare git repository, "seed" in the tracked
// directory) with one worktree per agent ("a-<id>" branches) and per project ("p-<id>"
// branches), inspected through git; and the summary of one agent's tracked record. Nothing here
// writes to the repository or to the records.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// One record of "git worktree list --porcelain".
struct PorcelainEntry {
  std::string path;                   // exactly as git printed it
  std::optional<std::string> branch;  // a full ref such as refs/heads/a-7
  bool bare = false;
  bool prunable = false;
  bool operator==(const PorcelainEntry&) const = default;
};

enum class WorktreeKind { Agent, Project, Seed };

enum class WorktreeStateKind { Clean, Dirty, Local };

// Clean; Dirty with the number of changed paths; Local with the commits beyond the first.
struct WorktreeState {
  WorktreeStateKind kind = WorktreeStateKind::Clean;
  std::uint64_t count = 0;  // 0 when Clean
  bool operator==(const WorktreeState&) const = default;
};

struct TrackedWorktree {
  WorktreeState state;
  std::string id;      // agent or project id from the branch; empty for the seed
  std::string branch;  // without "refs/heads/", e.g. a-7; empty for the seed
  WorktreeKind kind = WorktreeKind::Seed;
  bool operator==(const TrackedWorktree&) const = default;
};

struct TrackedStatus {
  std::vector<TrackedWorktree> worktrees;  // in the order git listed them
  std::vector<std::string> orphans;        // prunable worktrees, then what a prune would remove
  bool seed_initialized = false;
  bool git_missing = false;  // git could not be started
};

struct BranchClass {
  WorktreeKind kind = WorktreeKind::Agent;  // Agent or Project
  std::string id;
};

// What an agent's worktree shows of its tracked record (or, failing that, its perch record).
struct TrackedSummary {
  std::string last_started;
  std::string last_machine;
  std::optional<std::string> last_project;
};

// Inspects the seed of the qor home `home` with git (each command limited to kGitLimit). Once
// git has answered, the tracked directory is created when missing (as tracked_dir does). Never
// fails: a git failure reads as empty output, and only a git that cannot be started sets
// git_missing.
TrackedStatus inspect_tracked(const std::filesystem::path& home);

// Parsers of git's output; CR LF and LF line ends read alike.
std::vector<PorcelainEntry> parse_worktree_list(std::string_view text);
std::optional<BranchClass> classify_branch(std::string_view branch);
std::vector<std::string> parse_prune_dry_run(std::string_view text);

// The agent's tracked record under the qor home `home`, else a summary built from its perch
// record read as loose JSON (with this machine's name), else none. None, without reading
// anything, for an id that names no agent. Creates nothing.
std::optional<TrackedSummary> load_tracked_summary(const std::filesystem::path& home,
                                                   std::string_view agent_id);

}  // namespace kiv
