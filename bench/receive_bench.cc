// Speed of the receiving side. Whole processes: `kiv send` to a perch that a `kiv join` holds,
// which returns once the message is durable in the perch's inbox, against `kiv send` to a perch
// that nobody holds, which leaves it in the spool (200 runs each; compare the medians). And the
// frames per second one join takes from 8 senders in this process, each connecting, writing one
// frame and waiting for join's confirmation. Runs in a temporary home of its own, passed to the
// children, so the other benchmarks' home is not disturbed.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/platform.h"
#include "common/protocol.h"
#include "common/registry.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kKiv = std::string(KIV_BINARY_DIR) + "/kiv";

class JoinedHome {
 public:
  JoinedHome() {
    root_ =
        fs::temp_directory_path() / ("kiv-bench-receive-" + std::to_string(std::random_device()()));
    fs::create_directories(root_ / "home" / "kivery" / "away");  // a perch nobody holds
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "QOR_HOME=", 9) != 0) env_.push_back(*e);
    }
    env_.push_back("QOR_HOME=" + (root_ / "home").string());
    join_ = spawn({kKiv, "join", "joined"});
    const fs::path ready = root_ / "home" / "kivery" / "joined" / "ready";
    for (int i = 0; i < 500 && !fs::exists(ready); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto text = kiv::lookup_address("joined", root_ / "home" / "kivery");
    if (text) address_ = kiv::parse_socket_address(*text);
  }
  ~JoinedHome() {
    ::kill(join_, SIGTERM);
    int status = 0;
    ::waitpid(join_, &status, 0);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Runs the program with this home, output to the null device; its exit status.
  pid_t spawn(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args, env;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env_) env.push_back(e.data());
    env.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  int run(const std::vector<std::string>& argv) {
    const pid_t pid = spawn(argv);
    if (pid < 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::optional<kiv::SocketAddress>& address() const { return address_; }

 private:
  fs::path root_;
  std::vector<std::string> env_;
  pid_t join_ = -1;
  std::optional<kiv::SocketAddress> address_;
};

JoinedHome& home() {
  static JoinedHome instance;
  return instance;
}

void send_process(benchmark::State& state, const char* target) {
  auto& h = home();
  if (!h.address()) state.SkipWithError("join did not start");
  for (auto _ : state) {
    if (h.run({kKiv, "send", target, "a message of some forty bytes of text"}) != 0) {
      state.SkipWithError("kiv send failed");
    }
  }
}

void BM_kiv_send_to_joined_perch(benchmark::State& state) {
  send_process(state, "joined");
}
BENCHMARK(BM_kiv_send_to_joined_perch)
    ->Iterations(1)
    ->Repetitions(200)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_kiv_send_to_spool(benchmark::State& state) {
  send_process(state, "away");
}
BENCHMARK(BM_kiv_send_to_spool)
    ->Iterations(1)
    ->Repetitions(200)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_join_takes_frames(benchmark::State& state) {
  const auto& address = home().address();
  if (!address) state.SkipWithError("join did not start");
  for (auto _ : state) {
    auto connection = kiv::tcp_connect(*address, std::chrono::seconds(2));
    if (!connection || !kiv::write_message(*connection, "bench", "a frame of a benchmark") ||
        !kiv::tcp_await_orderly_close(*connection, std::chrono::seconds(5))) {
      state.SkipWithError("a frame was not confirmed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_join_takes_frames)->Threads(8)->UseRealTime()->MinTime(3.0);

}  // namespace
