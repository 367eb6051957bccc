// Many processes sending into one perch at the same moment, while its spool (and the registry)
// does not exist yet: every round must hold exactly the messages sent, and no send may report
// an error. The race this hunts (SQLite reporting a lock conflict at once while a new file is
// switched to WAL) hides in small samples, so the full shapes are large.
//
//   spool_stress            short shapes, for CTest: 50 rounds x 2 processes x 1 message,
//                           3 rounds x 16 processes x 50 messages
//   spool_stress --full     500 rounds x 2 x 1, 20 rounds x 16 x 50
//   spool_stress --child <target> <sender> <count>   (internal: one sending process)

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/home.h"
#include "common/sqlite.h"
#include "kiv/send.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string body_of(const std::string& sender, int i) {
  return "message " + std::to_string(i) + " from " + sender;
}

int run_child(const char* target, const char* sender, int count) {
  // Wait for the go: the parent closes the pipe once every sender has started.
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto r = kiv::send_result(target, sender, body_of(sender, i));
    if (!r) {
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      std::fprintf(stderr, "%s: send %d failed after %lld ms: %s\n", sender, i,
                   static_cast<long long>(took.count()), r.error().c_str());
      return 1;
    }
    if (r->status != kiv::SendStatus::Queued) {
      std::fprintf(stderr, "%s: send %d gave status %s\n", sender, i, kiv::status_name(r->status));
      return 1;
    }
  }
  return 0;
}

struct RoundResult {
  int failed_senders = 0;
  long missing = 0;     // expected messages not in the spool
  long unexpected = 0;  // rows in the spool that were not sent (or sent once, held twice)
};

RoundResult run_round(const fs::path& self, const fs::path& home, int senders, int count) {
  RoundResult result;
  ::setenv("QOR_HOME", home.c_str(), 1);
  const fs::path kivery = kiv::kivery_dir();
  fs::create_directories(kivery / "target");  // a perch with no spool yet

  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) std::abort();
  std::vector<pid_t> pids;
  const std::string count_text = std::to_string(count);
  for (int s = 0; s < senders; ++s) {
    const std::string sender = "sender-" + std::to_string(s);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, go[0], 0);
    std::vector<std::string> args = {self.string(), "--child", "target", sender, count_text};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      std::perror("posix_spawn");
      std::abort();
    }
    posix_spawn_file_actions_destroy(&actions);
    pids.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);  // every sender starts now
  for (pid_t pid : pids) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++result.failed_senders;
  }

  std::map<std::string, int> expected;
  for (int s = 0; s < senders; ++s) {
    const std::string sender = "sender-" + std::to_string(s);
    for (int i = 0; i < count; ++i) ++expected[sender + "\n" + body_of(sender, i)];
  }
  auto db = kiv::open_database(kivery / "target" / "spool.db");
  auto statement = db ? kiv::prepare(*db, "SELECT from_id, body FROM messages")
                      : kiv::Result<kiv::Statement, kiv::StorageError>(kiv::unexpected(db.error()));
  if (statement) {
    for (;;) {
      auto row = kiv::step(*statement);
      if (!row || !*row) break;
      const auto key = kiv::column_text(*statement, 0).value_or("?") + "\n" +
                       kiv::column_text(*statement, 1).value_or("?");
      if (--expected[key] < 0) ++result.unexpected;
    }
  }
  for (const auto& [key, left] : expected) {
    if (left > 0) result.missing += left;
  }
  return result;
}

// Runs one shape and prints its figures; returns whether every round held every message.
bool run_shape(const fs::path& self, const fs::path& base, int rounds, int senders, int count) {
  long sent = 0, missing = 0, unexpected = 0;
  int lossy_rounds = 0, failed_senders = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < rounds; ++round) {
    const fs::path home =
        base / ("shape-" + std::to_string(senders) + "-round-" + std::to_string(round));
    const RoundResult r = run_round(self, home, senders, count);
    sent += static_cast<long>(senders) * count;
    missing += r.missing;
    unexpected += r.unexpected;
    failed_senders += r.failed_senders;
    if (r.missing > 0 || r.unexpected > 0 || r.failed_senders > 0) {
      ++lossy_rounds;
      std::printf("  round %d: %ld missing, %ld unexpected, %d senders failed\n", round, r.missing,
                  r.unexpected, r.failed_senders);
    }
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "%d rounds x %d processes x %d messages: %ld sent, %ld missing, %ld unexpected, %d "
      "senders failed, %d bad rounds (%.1f s)\n",
      rounds, senders, count, sent, missing, unexpected, failed_senders, lossy_rounds, seconds);
  std::fflush(stdout);
  return lossy_rounds == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--child") {
    return run_child(argv[2], argv[3], std::atoi(argv[4]));
  }
  const bool full = argc == 2 && std::string(argv[1]) == "--full";
  if (argc > 1 && !full) {
    std::fprintf(stderr, "usage: %s [--full]\n", argv[0]);
    return 2;
  }
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path base = fs::temp_directory_path() / ("kiv-stress-" + std::to_string(::getpid()) +
                                                     "-" + std::to_string(std::random_device()()));
  fs::create_directories(base);
  bool ok = run_shape(self, base, full ? 500 : 50, 2, 1);
  ok = run_shape(self, base, full ? 20 : 3, 16, 50) && ok;
  std::error_code ec;
  fs::remove_all(base, ec);
  return ok ? 0 : 1;
}
