// Nothing lost while the receiver dies: 16 processes send 50 messages each to a perch whose
// `kiv join` is killed hard and started again twice while they send. Afterwards `kiv inbox`
// must return every message at least once; how many came twice is counted and reported (a
// message that the killed join had stored but not yet confirmed is also spooled by its sender).
//
//   receive_stress            one round, for CTest
//   receive_stress --full     ten rounds
//   receive_stress --child <sender> <count>   (internal: one sending process)

#include <fcntl.h>
#include <signal.h>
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
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/home.h"
#include "common/spool.h"
#include "kiv/send.h"
#include "support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kSenders = 16;
constexpr int kMessages = 50;
const std::string kKiv = std::string(KIV_BINARY_DIR) + "/kiv";

std::string body_of(const std::string& sender, int i) {
  return "message " + std::to_string(i) + " from " + sender;
}

int run_child(const char* sender, int count) {
  char c;
  while (::read(0, &c, 1) > 0) {  // the go: the parent closes the pipe
  }
  for (int i = 0; i < count; ++i) {
    auto r = kiv::send_result("target", sender, body_of(sender, i));
    if (!r) {
      std::fprintf(stderr, "%s: send %d failed: %s\n", sender, i, r.error().c_str());
      return 1;
    }
    std::this_thread::sleep_for(5ms);  // spread the sending over the kills
  }
  return 0;
}

pid_t spawn(const std::vector<std::string>& argv, int stdin_fd, const fs::path& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (!out.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::abort();
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether the child has ended, leaving it to be reaped by wait_for.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Whether the join `pid` became ready in time: its pid in the record, its ready marker there.
bool join_ready(const fs::path& perch, pid_t pid, std::chrono::milliseconds limit) {
  return kiv::testing::await_join_ready(
             perch, static_cast<std::uint32_t>(pid), [pid] { return has_ended(pid); }, limit)
      .has_value();
}

struct RoundResult {
  bool ok = true;
  long returned = 0, missing = 0, duplicates = 0, over_tcp = 0, from_spool = 0;
};

RoundResult run_round(const fs::path& self, const fs::path& home) {
  RoundResult result;
  ::setenv("QOR_HOME", home.c_str(), 1);
  const fs::path kivery = kiv::kivery_dir();
  const fs::path perch = kivery / "target";
  const fs::path log = home / "join.log";

  pid_t join = spawn({kKiv, "join", "target", "--json"}, -1, log);
  if (!join_ready(perch, join, 10s)) {
    std::fprintf(stderr, "join did not become ready\n");
    result.ok = false;
    return result;
  }

  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) std::abort();
  std::vector<pid_t> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.push_back(
        spawn({self.string(), "--child", "sender-" + std::to_string(s), std::to_string(kMessages)},
              go[0], {}));
  }
  ::close(go[0]);
  ::close(go[1]);

  // Two hard kills while the senders are at it, each followed at once by a new join.
  for (auto pause : {150ms, 250ms}) {
    std::this_thread::sleep_for(pause);
    ::kill(join, SIGKILL);
    wait_for(join);
    join = spawn({kKiv, "join", "target", "--json"}, -1, log);
  }
  for (pid_t pid : senders) {
    if (wait_for(pid) != 0) result.ok = false;
  }
  // The last join comes up, then leaves in order; everything waits in the spool for the inbox.
  // A join killed hard leaves its ready marker behind: only this join's record and marker say
  // that this one is up.
  if (!join_ready(perch, join, 20s)) {
    std::fprintf(stderr, "the last join did not come up\n");
    result.ok = false;
  }
  ::kill(join, SIGTERM);
  if (wait_for(join) != 0) {
    std::fprintf(stderr, "the last join did not leave in order\n");
    result.ok = false;
  }

  const fs::path out = home / "inbox.json";
  if (wait_for(spawn({kKiv, "inbox", "target", "--json"}, -1, out)) != 0) result.ok = false;
  std::map<std::string, int> expected;
  for (int s = 0; s < kSenders; ++s) {
    const std::string sender = "sender-" + std::to_string(s);
    for (int i = 0; i < kMessages; ++i) expected[sender + "\n" + body_of(sender, i)] = 0;
  }
  const auto json = nlohmann::json::parse(kiv::read_file(out).value_or(""), nullptr, false);
  if (!json.is_object() || !json.contains("messages")) {
    std::fprintf(stderr, "kiv inbox gave no JSON\n");
    result.ok = false;
    return result;
  }
  for (const auto& m : json["messages"]) {
    ++result.returned;
    (m["via"] == "tcp" ? result.over_tcp : result.from_spool)++;
    const auto key = m["from"].get<std::string>() + "\n" + m["body"].get<std::string>();
    auto it = expected.find(key);
    if (it == expected.end()) {
      std::fprintf(stderr, "unexpected message: %s\n", key.c_str());
      result.ok = false;
    } else if (++it->second > 1) {
      ++result.duplicates;
    }
  }
  // What the inbox took has left the spool.
  if (const auto left = kiv::spool_capacity("target", kivery); !left || left->message_count != 0) {
    std::fprintf(stderr, "taken messages are still in the spool\n");
    result.ok = false;
  }
  for (const auto& [key, count] : expected) result.missing += count == 0;
  if (result.missing > 0) result.ok = false;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--child") return run_child(argv[2], std::atoi(argv[3]));
  const bool full = argc == 2 && std::string(argv[1]) == "--full";
  if (argc > 1 && !full) {
    std::fprintf(stderr, "usage: %s [--full]\n", argv[0]);
    return 2;
  }
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path base =
      fs::temp_directory_path() / ("kiv-receive-stress-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(std::random_device()()));
  bool ok = true;
  const int rounds = full ? 10 : 1;
  for (int round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    const RoundResult r = run_round(self, base / ("round-" + std::to_string(round)));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "round %d: %d sent by %d processes, join killed twice: %ld returned (%ld over TCP, %ld "
        "from the spool), %ld missing, %ld duplicates%s (%.1f s)\n",
        round, kSenders * kMessages, kSenders, r.returned, r.over_tcp, r.from_spool, r.missing,
        r.duplicates, r.ok ? "" : ", FAILED", seconds);
    std::fflush(stdout);
    ok = ok && r.ok;
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  return ok ? 0 : 1;
}
