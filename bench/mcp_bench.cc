// Speed of kiv mcp. A send through a running `kiv mcp` (one tools/call line written, its answer
// read) against `kiv send` as a whole process, to a perch that nobody holds (the message goes to
// its spool) and to one that a `kiv join` holds (over TCP): 200 runs each, compare the medians.
// And the CPU time the server takes while it idles for 3 s between calls, in clock ticks (the
// goal is 0). Runs in a temporary home of its own, passed to the children.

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
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kKiv = std::string(KIV_BINARY_DIR) + "/kiv";
constexpr const char* kMessage = "a message of some forty bytes of text";

class McpHome {
 public:
  McpHome() {
    root_ = fs::temp_directory_path() / ("kiv-bench-mcp-" + std::to_string(std::random_device()()));
    fs::create_directories(root_ / "home" / "kivery" / "away");
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "QOR_HOME=", 9) != 0 && std::strncmp(*e, "KIV=", 4) != 0) {
        env_.push_back(*e);
      }
    }
    env_.push_back("QOR_HOME=" + (root_ / "home").string());
    join_ = spawn({kKiv, "join", "joined"}, -1, -1);
    const pid_t join = join_;
    const bool joined = kiv::testing::await_join_ready(
                            root_ / "home" / "kivery" / "joined", static_cast<std::uint32_t>(join),
                            [join] {
                              siginfo_t info{};
                              return ::waitid(P_PID, static_cast<id_t>(join), &info,
                                              WEXITED | WNOHANG | WNOWAIT) == 0 &&
                                     info.si_pid == join;
                            })
                            .has_value();
    int to_server[2], from_server[2];
    if (::pipe2(to_server, O_CLOEXEC) != 0 || ::pipe2(from_server, O_CLOEXEC) != 0) return;
    server_ = spawn({kKiv, "mcp", "--id", "bench"}, to_server[0], from_server[1]);
    ::close(to_server[0]);
    ::close(from_server[1]);
    in_ = to_server[1];
    out_ = from_server[0];
    started_ = server_ > 0 && joined &&
               exchange(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":)"
                        R"({"protocolVersion":"2025-06-18","capabilities":{},)"
                        R"("clientInfo":{"name":"bench","version":"1"}}})")
                       .find("\"result\"") != std::string::npos;
    (void)write_all(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                    "\n");
  }
  ~McpHome() {
    if (in_ >= 0) ::close(in_);  // the server's input ends: it exits
    reap(server_);
    if (out_ >= 0) ::close(out_);
    if (join_ > 0) ::kill(join_, SIGTERM);
    reap(join_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  bool started() const { return started_; }
  pid_t server() const { return server_; }

  // Writes a line to the server and reads its answer's line.
  std::string exchange(const std::string& line) {
    if (!write_all(line + "\n")) return {};
    std::string answer;
    for (;;) {
      const auto end = pending_.find('\n');
      if (end != std::string::npos) {
        answer = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return answer;
      }
      char buffer[65536];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) return {};
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  int run(const std::vector<std::string>& argv) {
    const pid_t pid = spawn(argv, -1, -1);
    return pid < 0 ? -1 : reap(pid);
  }

 private:
  // Starts the program with this home; standard input and output from the descriptors given,
  // or the null device for -1; standard error to the null device.
  pid_t spawn(const std::vector<std::string>& argv, int in, int out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0) {
      posix_spawn_file_actions_adddup2(&actions, in, 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (out >= 0) {
      posix_spawn_file_actions_adddup2(&actions, out, 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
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
  static int reap(pid_t pid) {
    if (pid <= 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(in_, bytes.data(), bytes.size());
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  fs::path root_;
  std::vector<std::string> env_;
  pid_t join_ = -1;
  pid_t server_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
  bool started_ = false;
};

McpHome& home() {
  static McpHome instance;
  return instance;
}

const char* target_of(const benchmark::State& state) {
  return state.range(0) == 0 ? "away" : "joined";
}

// Each send benchmark: to the spooled perch (0) and to the joined one (1), 200 runs of one send
// each, real time in milliseconds.
void per_target(benchmark::internal::Benchmark* b) {
  b->Arg(0)->Arg(1)->Iterations(1)->Repetitions(200)->ReportAggregatesOnly(true)->UseRealTime();
  b->Unit(benchmark::kMillisecond);
}

void BM_kiv_send_process(benchmark::State& state) {
  auto& h = home();
  if (!h.started()) state.SkipWithError("the server or join did not start");
  state.SetLabel(target_of(state));
  for (auto _ : state) {
    if (h.run({kKiv, "send", target_of(state), kMessage}) != 0) {
      state.SkipWithError("kiv send failed");
    }
  }
}
BENCHMARK(BM_kiv_send_process)->Apply(per_target);

void BM_send_through_running_mcp(benchmark::State& state) {
  auto& h = home();
  if (!h.started()) state.SkipWithError("the server or join did not start");
  state.SetLabel(target_of(state));
  const std::string call = std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call",)") +
                           R"("params":{"name":"send","arguments":{"to":")" + target_of(state) +
                           R"(","message":")" + kMessage + "\"}}}";
  for (auto _ : state) {
    const std::string answer = h.exchange(call);
    if (answer.find("\"isError\":false") == std::string::npos) {
      state.SkipWithError("the send failed");
    }
  }
}
BENCHMARK(BM_send_through_running_mcp)->Apply(per_target);

// User and system time of a process so far, in clock ticks (/proc/PID/stat fields 14 and 15).
long cpu_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

void BM_mcp_idle_cpu(benchmark::State& state) {
  auto& h = home();
  if (!h.started()) state.SkipWithError("the server did not start");
  long ticks = 0;
  for (auto _ : state) {
    const long before = cpu_ticks(h.server());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ticks = cpu_ticks(h.server()) - before;
  }
  state.counters["idle_cpu_ticks"] = static_cast<double>(ticks);
}
BENCHMARK(BM_mcp_idle_cpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
