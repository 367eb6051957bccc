// Speed of the receiving side. Whole processes: `kiv send` to a perch that a `kiv join` holds,
// which returns once the message is durable in the perch's inbox, against `kiv send` to a perch
// that nobody holds, which leaves it in the spool, and against the C floor of the send over TCP
// (KIV_SEND_REFERENCE; 200 runs each; compare the medians). And the
// frames per second one join takes from 8 senders in this process, each connecting, writing one
// frame and waiting for join's confirmation, and the same frames taken by a C receiver that
// stores with group commit (KIV_JOIN_REFERENCE; bench/join_floor.sh). Runs in a temporary home of
// its own, passed to the children, so the other benchmarks' home is not disturbed.
//
// The waits, each for this build's kiv and for a reference program (KIV_REFERENCE_PROGRAM, for
// instance a kiv built from an earlier commit; bench/waits.sh builds one and runs these side by
// side): the time from `kiv send` returning to a waiting `kiv inbox --wait` returning; the
// wake-ups (context switches) and CPU time of an inbox that waits 5 s for nothing; and `kiv
// ring` to the joined perch, answered by a loop of `kiv inbox --wait` and `kiv send`,
// from a perch nobody holds and from one a join holds (compare their medians with that of one
// send to the joined perch), and the same rung by the same-design C ring (KIV_RING_REFERENCE;
// bench/ring_floor.sh builds bench/ring_reference.c and runs them side by side).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol.h"
#include "common/registry.h"
#include "common/tcp.h"
#include "support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kKiv = std::string(KIV_BINARY_DIR) + "/kiv";

// Whether the child has ended, leaving it to be reaped.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

class JoinedHome {
 public:
  JoinedHome() {
    root_ =
        fs::temp_directory_path() / ("kiv-bench-receive-" + std::to_string(std::random_device()()));
    fs::create_directories(root_ / "home" / "kivery" / "away");  // a perch nobody holds
    for (const char* waiting : {"waiter", "idle"}) {  // perches whose inbox a benchmark waits on
      fs::create_directories(root_ / "home" / "kivery" / waiting);
    }
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "QOR_HOME=", 9) != 0) env_.push_back(*e);
    }
    env_.push_back("QOR_HOME=" + (root_ / "home").string());
    // "joined" is sent to; "asker" rings it from a perch that a join holds, as an agent
    // session's perch is.
    for (const char* id : {"joined", "asker"}) {
      const pid_t join = spawn({kKiv, "join", id});
      joins_.push_back(join);
      (void)kiv::testing::await_join_ready(root_ / "home" / "kivery" / id,
                                           static_cast<std::uint32_t>(join),
                                           [join] { return has_ended(join); });
    }
    const auto text = kiv::lookup_address("joined", root_ / "home" / "kivery");
    if (text) address_ = kiv::parse_socket_address(*text);
  }
  ~JoinedHome() {
    for (const pid_t join : joins_) {
      ::kill(join, SIGTERM);
      int status = 0;
      ::waitpid(join, &status, 0);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Starts the program with this home (and `extra` in its environment), its standard output to
  // `output` (else the null device), its errors to the null device; its pid.
  pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra = {},
              int output = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output >= 0) {
      posix_spawn_file_actions_adddup2(&actions, output, 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args, env;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> more = extra;
    for (auto& e : env_) env.push_back(e.data());
    for (auto& e : more) env.push_back(e.data());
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
  fs::path kivery() const { return root_ / "home" / "kivery"; }

 private:
  fs::path root_;
  std::vector<std::string> env_;
  std::vector<pid_t> joins_;
  std::optional<kiv::SocketAddress> address_;
};

JoinedHome& home() {
  static JoinedHome instance;
  return instance;
}

void send_process(benchmark::State& state, const char* target, const std::string& sender = kKiv) {
  auto& h = home();
  if (!h.address()) state.SkipWithError("join did not start");
  if (sender.empty()) state.SkipWithError("no program named for this send");
  for (auto _ : state) {
    if (h.run({sender, "send", target, "a message of some forty bytes of text"}) != 0) {
      state.SkipWithError("the send failed");
      break;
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

// The same send by the C floor of a send over TCP (KIV_SEND_REFERENCE, bench/tcp_send_reference.c;
// bench/send_floor.sh builds it linked as kiv is and runs the two side by side).
void BM_floor_send_to_joined_perch(benchmark::State& state) {
  const char* floor = std::getenv("KIV_SEND_REFERENCE");
  send_process(state, "joined", floor != nullptr ? floor : "");
}
BENCHMARK(BM_floor_send_to_joined_perch)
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

// Each of the benchmark's threads connects, writes one frame and waits for the receiver's
// confirmation, over and over.
void take_frames(benchmark::State& state, const std::optional<kiv::SocketAddress>& address) {
  if (!address) state.SkipWithError("the receiver did not start");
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

void BM_join_takes_frames(benchmark::State& state) {
  take_frames(state, home().address());
}
BENCHMARK(BM_join_takes_frames)->Threads(8)->UseRealTime()->MinTime(3.0);

// The same frames taken by the receiving floor named by KIV_JOIN_REFERENCE (bench/join_floor.sh
// builds bench/join_reference.c), storing into a perch of this home: started once, with the
// address it prints, and stopped when the benchmarks end.
class ReferenceReceiver {
 public:
  ReferenceReceiver() {
    const char* program = std::getenv("KIV_JOIN_REFERENCE");
    if (program == nullptr) return;
    const fs::path perch = home().kivery() / "floor";
    fs::create_directories(perch);
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return;
    pid_ = home().spawn({program, perch.string()}, {}, pipe[1]);
    ::close(pipe[1]);
    std::string line;
    char c;
    while (pid_ > 0 && ::read(pipe[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(pipe[0]);
    address_ = kiv::parse_socket_address(line);
  }
  ~ReferenceReceiver() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ReferenceReceiver(const ReferenceReceiver&) = delete;
  ReferenceReceiver& operator=(const ReferenceReceiver&) = delete;
  const std::optional<kiv::SocketAddress>& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::optional<kiv::SocketAddress> address_;
};

void BM_join_reference_takes_frames(benchmark::State& state) {
  static ReferenceReceiver receiver;
  take_frames(state, receiver.address());
}
BENCHMARK(BM_join_reference_takes_frames)->Threads(8)->UseRealTime()->MinTime(3.0);

// ---- The waits -------------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// The program under test: this build's kiv, or the reference named by KIV_REFERENCE_PROGRAM.
std::string program(bool reference) {
  if (!reference) return kKiv;
  const char* named = std::getenv("KIV_REFERENCE_PROGRAM");
  return named != nullptr ? named : "";
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A number from /proc/PID/status ("voluntary_ctxt_switches:" and the like); 0 when missing.
long proc_status(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return 0;
}

// User and system CPU time of the process so far, in clock ticks (/proc/PID/stat).
long proc_cpu_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto end = text.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) {
      stime = std::atol(field.c_str());
      break;
    }
  }
  return utime + stime;
}

// From `kiv send` returning to the waiting `kiv inbox --wait` returning with the message.
void BM_send_wakes_waiting_inbox(benchmark::State& state, bool reference) {
  auto& h = home();
  const std::string waiter = program(reference);
  if (waiter.empty()) state.SkipWithError("KIV_REFERENCE_PROGRAM is not set");
  for (auto _ : state) {
    const pid_t inbox = h.spawn({waiter, "inbox", "waiter", "--wait", "30"});
    // Waiting by then: it started, looked and went to sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    if (h.run({kKiv, "send", "waiter", "wake up"}) != 0) state.SkipWithError("kiv send failed");
    const auto sent = Clock::now();
    const int status = reap(inbox);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - sent).count());
    if (status != 0) state.SkipWithError("kiv inbox failed");
  }
}
BENCHMARK_CAPTURE(BM_send_wakes_waiting_inbox, kiv, false)
    ->Iterations(1)
    ->Repetitions(40)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_send_wakes_waiting_inbox, reference, true)
    ->Iterations(1)
    ->Repetitions(40)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// An inbox that waits for nothing: its wake-ups (context switches) and CPU time per second,
// over 5 s once it is waiting.
void BM_idle_waiting_inbox(benchmark::State& state, bool reference) {
  auto& h = home();
  const std::string waiter = program(reference);
  if (waiter.empty()) state.SkipWithError("KIV_REFERENCE_PROGRAM is not set");
  double wakeups = 0, cpu_ms = 0;
  for (auto _ : state) {
    const pid_t inbox = h.spawn({waiter, "inbox", "idle", "--wait", "8"});
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto switches = [&] {
      return proc_status(inbox, "voluntary_ctxt_switches:") +
             proc_status(inbox, "nonvoluntary_ctxt_switches:");
    };
    const long switches_before = switches();
    const long ticks_before = proc_cpu_ticks(inbox);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    wakeups = static_cast<double>(switches() - switches_before) / 5.0;
    cpu_ms = static_cast<double>(proc_cpu_ticks(inbox) - ticks_before) * 1000.0 /
             static_cast<double>(::sysconf(_SC_CLK_TCK)) / 5.0;
    ::kill(inbox, SIGKILL);
    reap(inbox);
  }
  state.counters["wakeups_per_s"] = wakeups;
  state.counters["cpu_ms_per_s"] = cpu_ms;
}
BENCHMARK_CAPTURE(BM_idle_waiting_inbox, kiv, false)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_idle_waiting_inbox, reference, true)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// The perches that ring the joined one: "ringer", which nobody holds (the answer lands in its
// spool), and "asker", which a join holds (the answer comes over TCP).
constexpr const char* kRingers[] = {"ringer", "asker"};

// Answers every question to the joined perch, for as long as the benchmarks run: waits with
// `kiv inbox --wait` and answers each ringer that asked with `kiv send`, both of the program
// given, started as the timed programs are (posix_spawn). A shell loop would add forks of its
// own, which cost more than a spawn here (`sh -c 'out=$(true)'` 7.9 ms against `true` 2.5 ms) and
// are neither ring's cost nor send's. What no ringer sent (the sends to the joined perch) is taken
// and left unanswered, so that no answer reaches a ring that did not ask for it.
class Responder {
 public:
  explicit Responder(const std::string& program) : thread_([this, program] { answer(program); }) {
    // The ringers' perches are made by a first ring each, so that no timed ring pays for that.
    for (const char* ringer : kRingers) {
      home().run({program, "ring", "--from", ringer, "--timeout", "10", "joined", "first"});
    }
  }
  ~Responder() {
    stopping_ = true;
    {
      const std::lock_guard lock(mutex_);
      if (waiting_ > 0) ::kill(waiting_, SIGKILL);
    }
    thread_.join();
  }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

 private:
  void answer(const std::string& program) {
    while (!stopping_) {
      int pipe[2];
      if (::pipe2(pipe, O_CLOEXEC) != 0) return;
      pid_t inbox = -1;
      {
        const std::lock_guard lock(mutex_);
        if (!stopping_) {
          inbox = home().spawn({program, "inbox", "joined", "--wait", "30", "--json"}, {}, pipe[1]);
        }
        waiting_ = inbox;
      }
      ::close(pipe[1]);
      std::string out;
      char buffer[4096];
      for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
      ::close(pipe[0]);
      if (inbox < 0) return;
      int status = 0;
      while (::waitpid(inbox, &status, 0) < 0) {
      }
      {
        const std::lock_guard lock(mutex_);
        waiting_ = -1;
      }
      if (stopping_ || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return;
      for (const char* ringer : kRingers) {
        if (out.find("\"from\":\"" + std::string(ringer) + "\"") != std::string::npos) {
          home().run({program, "send", "--from", "joined", ringer, "answer"});
        }
      }
    }
  }

  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  pid_t waiting_ = -1;  // the inbox that waits now
  std::thread thread_;  // last: it starts once the rest is made
};

// Who rings: this build's kiv, the reference kiv (KIV_REFERENCE_PROGRAM, answered by its own
// responder), or the same-design C ring (KIV_RING_REFERENCE, bench/ring_reference.c, answered by
// this build's kiv as kiv's own ring is).
enum class Ringer { Kiv, Reference, Floor };

// A ring to the joined perch from `from` (one of kRingers), answered by the responder.
void BM_kiv_ring_to_responder(benchmark::State& state, Ringer kind, const char* from) {
  auto& h = home();
  const char* floor = std::getenv("KIV_RING_REFERENCE");
  const std::string ringer =
      kind == Ringer::Floor ? (floor != nullptr ? floor : "") : program(kind == Ringer::Reference);
  const std::string answering = program(kind == Ringer::Reference);
  if (ringer.empty()) state.SkipWithError("no program named for this ring");
  if (!h.address()) state.SkipWithError("join did not start");
  // One responder at a time: another one would take the questions too.
  static std::unique_ptr<Responder> responder;
  static std::string responding;
  if (!state.error_occurred() && responding != answering) {
    responder.reset();
    responder = std::make_unique<Responder>(answering);
    responding = answering;
  }
  for (auto _ : state) {
    if (h.run({ringer, "ring", "--from", from, "--timeout", "10", "joined", "ping"}) != 0) {
      state.SkipWithError("the ring got no answer");
      break;
    }
  }
}
void ring_settings(benchmark::internal::Benchmark* b) {
  b->Iterations(1)->Repetitions(60)->ReportAggregatesOnly(true)->UseRealTime()->Unit(
      benchmark::kMillisecond);
}
BENCHMARK_CAPTURE(BM_kiv_ring_to_responder, kiv, Ringer::Kiv, "ringer")->Apply(ring_settings);
BENCHMARK_CAPTURE(BM_kiv_ring_to_responder, reference, Ringer::Reference, "ringer")
    ->Apply(ring_settings);
BENCHMARK_CAPTURE(BM_kiv_ring_to_responder, floor, Ringer::Floor, "ringer")->Apply(ring_settings);
BENCHMARK_CAPTURE(BM_kiv_ring_to_responder, kiv_from_joined, Ringer::Kiv, "asker")
    ->Apply(ring_settings);
BENCHMARK_CAPTURE(BM_kiv_ring_to_responder, reference_from_joined, Ringer::Reference, "asker")
    ->Apply(ring_settings);
BENCHMARK_CAPTURE(BM_kiv_ring_to_responder, floor_from_joined, Ringer::Floor, "asker")
    ->Apply(ring_settings);

}  // namespace
