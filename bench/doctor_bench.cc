// The doctor on a busy home: 1,000 perches (records, ready markers, spools), 50 wrapper pid
// files, 10 registry rows and a seed with 20 agent worktrees. The whole report is measured, and
// each check alone, to show where the time goes (file system, SQLite, TCP probes, git).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "common/git.h"
#include "common/home.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/sqlite.h"
#include "common/text.h"
#include "common/tracked.h"
#include "kiv/doctor.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

constexpr int kPerches = 1000;
constexpr int kAgentWorktrees = 20;
constexpr std::uint32_t kNoSuchPid = 0x7ffffff0;  // above any pid_max

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void git(const std::vector<std::string>& args) {
  auto result = run_git(args, std::chrono::seconds(30));
  if (!result) throw std::runtime_error(git_error_text(result.error()));
}

// Builds the home once per process; QOR_HOME points at it for every benchmark.
class BusyHome {
 public:
  BusyHome() {
    root_ = fs::temp_directory_path() / ("kiv-bench-" + std::to_string(std::random_device{}()));
    ::setenv("QOR_HOME", (root_ / "home").c_str(), 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    for (const char* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) ::setenv(v, "bench", 1);
    for (const char* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) {
      ::setenv(v, "bench@example.invalid", 1);
    }
    const fs::path kivery = kivery_dir();
    const std::string self = std::to_string(::getpid());
    for (int i = 0; i < kPerches; ++i) {
      const std::string id = "perch-" + std::to_string(i);
      // Every tenth perch is stale: its process is gone but its ready marker stayed.
      const std::string pid = i % 10 == 0 ? std::to_string(kNoSuchPid) : self;
      write(kivery / id / "info.json",
            R"({"kiv_id":")" + id + R"(","started":"2026-01-01T00:00:00Z","mode":"m","pid":)" +
                pid + R"(,"session_id":"s","state":"live"})");
      write(kivery / id / "ready", "");
      auto spool = open_spool(id, kivery);
      if (!spool || !exec(*spool,
                          "INSERT INTO messages (from_id, body, created_at) VALUES "
                          "('bench', 'message body 0', 0), ('bench', 'message body 1', 0), "
                          "('bench', 'message body 2', 0)")) {
        throw std::runtime_error("cannot fill spool");
      }
    }
    for (int i = 0; i < 50; ++i) {
      write(status_dir() / (".morvik-wrapper-" + std::to_string(i) + ".pid"),
            i % 5 == 0 ? std::to_string(kNoSuchPid) : self);
    }
    auto registry = open_registry(kivery);
    if (!registry) throw std::runtime_error("cannot open registry");
    for (int i = 0; i < 10; ++i) {
      const std::string row = "INSERT INTO agents VALUES ('r" + std::to_string(i) +
                              "', '127.0.0.1:1', " + self + ", 't')";
      if (!exec(*registry, row.c_str())) throw std::runtime_error("cannot fill registry");
    }

    const std::string seed = path_text(seed_dir());
    git({"init", "-q", "--bare", seed});
    git({"-C", seed, "update-ref", "refs/heads/main", commit(seed)});
    git({"-C", seed, "symbolic-ref", "HEAD", "refs/heads/main"});
    for (int i = 0; i < kAgentWorktrees; ++i) {
      const std::string id = std::to_string(i);
      const std::string path = path_text(root_ / "wt" / ("a-" + id));
      git({"-C", seed, "worktree", "add", "-q", "-b", "a-" + id, path, "main"});
      if (i % 4 == 0) write(fs::path(path) / "untracked", "x");
      write(tracked_dir() / "agents" / id / "info.json",
            R"({"agent_id":")" + id + R"(","last_started":"t","last_machine_name":"m"})");
    }
  }
  ~BusyHome() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

 private:
  static std::string commit(const std::string& seed) {
    auto tree = run_git({"-C", seed, "mktree"}, std::chrono::seconds(30));
    auto made = run_git({"-C", seed, "commit-tree", *tree, "-m", "init"}, std::chrono::seconds(30));
    if (!made) throw std::runtime_error(git_error_text(made.error()));
    return *made;
  }

  fs::path root_;
};

BusyHome& home() {
  static BusyHome h;
  return h;
}

void BM_DoctorResult(benchmark::State& state) {
  home();
  for (auto _ : state) benchmark::DoNotOptimize(doctor_result(false));
}
BENCHMARK(BM_DoctorResult)->Unit(benchmark::kMillisecond)->Iterations(5);

// The parts, in report order, each alone.
void BM_CheckStalePerches(benchmark::State& state) {
  home();
  for (auto _ : state) benchmark::DoNotOptimize(check_stale_perches(kivery_dir(), false));
}
BENCHMARK(BM_CheckStalePerches)->Unit(benchmark::kMillisecond);

void BM_CheckRegistry(benchmark::State& state) {
  home();
  for (auto _ : state) benchmark::DoNotOptimize(check_registry(kivery_dir(), false));
}
BENCHMARK(BM_CheckRegistry)->Unit(benchmark::kMillisecond);

void BM_CheckPidFiles(benchmark::State& state) {
  home();
  for (auto _ : state) benchmark::DoNotOptimize(check_pid_files(status_dir(), false));
}
BENCHMARK(BM_CheckPidFiles)->Unit(benchmark::kMillisecond);

void BM_CheckSpoolCapacity(benchmark::State& state) {
  home();
  for (auto _ : state) benchmark::DoNotOptimize(check_spool_capacity(kivery_dir()));
}
BENCHMARK(BM_CheckSpoolCapacity)->Unit(benchmark::kMillisecond);

void BM_CheckTrackedState(benchmark::State& state) {
  home();
  for (auto _ : state) benchmark::DoNotOptimize(check_tracked_state(qor_home(), false));
}
BENCHMARK(BM_CheckTrackedState)->Unit(benchmark::kMillisecond);

void BM_RunGitVersion(benchmark::State& state) {
  for (auto _ : state) {
    auto version = run_git({"--version"}, std::chrono::milliseconds(500));
    if (!version) state.SkipWithError(git_error_text(version.error()).c_str());
    benchmark::DoNotOptimize(version);
  }
}
BENCHMARK(BM_RunGitVersion)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kiv
