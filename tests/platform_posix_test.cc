// What only POSIX has: signals, and environment values that are bytes rather than Unicode.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "common/child_run.h"
#include "common/detached_start.h"
#include "common/environment.h"
#include "common/process.h"
#include "common/tcp.h"
#include "support.h"

namespace kiv {

// Set by a test to make the process descriptors of child runs fail as on a kernel without them
// (the wrapper at the end of this file).
std::atomic<bool> refuse_process_descriptors{false};

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(PlatformPosix, TerminateSendsSigkill) {
  testing::ChildProcess child;
  terminate_pid(child.pid());
  const int status = child.reap();
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(PlatformPosix, EnvironmentBytesThatAreNotUtf8) {
  testing::ScopedEnv bad("KIV_TEST_BAD", "\xFF");
  EXPECT_TRUE(read_env("KIV_TEST_BAD").present);
  EXPECT_FALSE(read_env("KIV_TEST_BAD").text);
}

TEST(PlatformPosix, ChildEndedBySignalHasNoExitCode) {
  const ChildRun run = run_child({"sh", "-c", "kill -9 $$"}, std::nullopt);
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exit_code, -1);
}

// A child run waits for the output and the child's end together, under the limit, whether the
// child's end arrives through a process descriptor or must be asked for.
TEST(PlatformPosix, ChildRunsWithAndWithoutProcessDescriptors) {
  struct Case {
    const char* script;
    milliseconds limit;
    bool timed_out;
    int exit_code;
    const char* out;
  };
  const Case cases[] = {
      {"echo out; echo err >&2; exit 3", milliseconds(10000), false, 3, "out\n"},
      // Ends its output first and the process later: the run waits for both.
      {"echo early; exec >&- 2>&-; sleep 0.3; exit 4", milliseconds(10000), false, 4, "early\n"},
      {"echo before; exec sleep 60", milliseconds(1000), true, -1, "before\n"},
      // The output ends at once, the process lives on: the limit still ends it.
      {"exec >&- 2>&-; exec sleep 60", milliseconds(1000), true, -1, ""},
  };
  for (const bool refused : {false, true}) {
    refuse_process_descriptors = refused;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.script) + (refused ? " (no process descriptor)" : ""));
      const auto start = steady_clock::now();
      const ChildRun run = run_child({"sh", "-c", c.script}, c.limit);
      const auto took = steady_clock::now() - start;
      ASSERT_TRUE(run.started);
      EXPECT_FALSE(run.io_error);
      EXPECT_EQ(run.timed_out, c.timed_out);
      EXPECT_EQ(run.exit_code, c.exit_code);
      EXPECT_EQ(run.out, c.out);
      if (c.timed_out) {
        EXPECT_GE(took, c.limit);
      }
      EXPECT_LT(took, milliseconds(5000));
    }
  }
  refuse_process_descriptors = false;
}

// Only the standard streams pass to a started program: a descriptor this process holds without
// close-on-exec, as one inherited from whoever started it would be, is closed in the child of a
// run and of a detached start alike.
TEST(PlatformPosix, OnlyTheStandardStreamsPassToAStartedProgram) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const std::string leaked = std::to_string(ends[1]);
  // Standard error is open in both children, and shows that the probe sees open descriptors.
  const std::string probe = "for fd in 2 " + leaked +
                            "; do [ -e /proc/$$/fd/$fd ] && echo $fd open || echo $fd closed; done";
  const std::string expected = "2 open\n" + leaked + " closed\n";

  const ChildRun run = run_child({"sh", "-c", probe}, std::nullopt);
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.out, expected);

  const testing::TempDir dir;
  const auto log = dir.path() / "log";
  const auto started = start_detached({"/bin/sh", "-c", probe + " >&2"}, log);
  ASSERT_TRUE(started) << started.error();
  const auto pid = static_cast<pid_t>(*started);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  EXPECT_EQ(testing::read_file_or_empty(log), expected);
  ::close(ends[0]);
  ::close(ends[1]);
}

// A start whose setup the system refuses fails, and says so, rather than starting the program
// without that step: with no descriptor above the standard streams allowed, closing those from 3
// on cannot be asked for, and the child would otherwise keep whatever it inherited.
TEST(PlatformPosix, AStartWhoseSetupFailsIsReported) {
  const testing::TempDir dir;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  rlimit low = limit;
  low.rlim_cur = 3;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const auto started = start_detached({"/bin/sh", "-c", "exit 0"}, dir.path() / "log");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  if (started) ::waitpid(static_cast<pid_t>(*started), nullptr, 0);
  ASSERT_FALSE(started) << "started as pid " << *started;
  EXPECT_NE(started.error().find("start /bin/sh: "), std::string::npos) << started.error();
}

// One end of a socket of this process: its own (`peer` false) or the other.
SocketAddress socket_end(std::intptr_t socket, bool peer) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  const int fd = static_cast<int>(socket);
  auto* sa = reinterpret_cast<sockaddr*>(&address);
  EXPECT_EQ(peer ? ::getpeername(fd, sa, &length) : ::getsockname(fd, sa, &length), 0);
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, ip, sizeof ip);
  return SocketAddress{ip, ntohs(address.sin_port), false};
}

// The kernel names a socket's owner by the socket's exact two ends, and names none for a socket
// its process has closed.
TEST(PlatformPosix, TheOwnerOfASocketIsFoundByItsTwoEnds) {
  std::uint16_t port = 0;
  const std::intptr_t listener = testing::listen_on_loopback(&port);
  ASSERT_NE(listener, -1);
  const SocketAddress listening{"127.0.0.1", port};
  EXPECT_EQ(tcp_socket_owner(listening, SocketAddress{"0.0.0.0", 0}), SocketOwner::ThisUser);
  auto client = tcp_connect(listening, std::chrono::seconds(5));
  ASSERT_TRUE(client);
  const std::intptr_t accepted = testing::accept_connection(listener);
  ASSERT_NE(accepted, -1);
  const SocketAddress peer = socket_end(accepted, true), own = socket_end(accepted, false);
  EXPECT_EQ(tcp_socket_owner(peer, own), SocketOwner::ThisUser);
  EXPECT_EQ(tcp_socket_owner(own, peer), SocketOwner::ThisUser);
  // Ends that no socket has together, and ends of two families.
  EXPECT_EQ(tcp_socket_owner(peer, SocketAddress{"127.0.0.1", 1}), SocketOwner::Unknown);
  EXPECT_EQ(tcp_socket_owner(peer, SocketAddress{"::1", own.port, true}), SocketOwner::Unknown);
  // The client closes first, and waits out the connection's end without a process.
  client.reset();
  EXPECT_TRUE(testing::eventually([&] {
    return tcp_socket_owner(peer, own) == SocketOwner::Closed;
  })) << static_cast<int>(tcp_socket_owner(peer, own));
  testing::close_socket(accepted);
  testing::close_socket(listener);
}

}  // namespace
}  // namespace kiv

// kiv_tests is linked with --wrap=pidfd_open on POSIX, so the process descriptors of child runs
// come here first; a refused one fails as a kernel without them fails it.
extern "C" int __real_pidfd_open(pid_t pid, unsigned int flags);
extern "C" int __wrap_pidfd_open(pid_t pid, unsigned int flags) {
  if (kiv::refuse_process_descriptors) {
    errno = ENOSYS;
    return -1;
  }
  return __real_pidfd_open(pid, flags);
}
