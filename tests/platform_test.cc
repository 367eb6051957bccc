#include "common/platform.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include "support.h"

namespace kiv {
namespace {

TEST(Platform, LivenessOfRealProcesses) {
  EXPECT_TRUE(is_pid_alive(current_pid()));
  testing::ChildProcess child;
  EXPECT_TRUE(is_pid_alive(child.pid()));
  terminate_pid(child.pid());
  const int status = child.reap();
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(is_pid_alive(child.pid()));
  terminate_pid(child.pid());  // gone: nothing happens
}

TEST(Platform, PidsTheSystemCannotRepresentAreNeverSignalled) {
  // 0 would be our own process group and 4294967295 would become -1 (every process we may
  // signal): the test itself surviving this is the proof.
  for (std::uint32_t pid : {0u, 4294967295u, 2147483648u, 4294967294u}) {
    EXPECT_FALSE(is_pid_alive(pid)) << pid;
    terminate_pid(pid);
  }
  EXPECT_FALSE(is_pid_alive(testing::dead_pid()));
  EXPECT_TRUE(is_pid_alive(current_pid()));
}

TEST(Platform, ReadEnv) {
  testing::ScopedEnv set("KIV_TEST_VAR", "v\xC3\xA9");
  testing::ScopedEnv empty("KIV_TEST_EMPTY", "");
  testing::ScopedEnv bad("KIV_TEST_BAD", "\xFF");
  testing::ScopedEnv unset("KIV_TEST_UNSET", std::nullopt);
  EXPECT_EQ(read_env("KIV_TEST_VAR").text, "v\xC3\xA9");
  EXPECT_TRUE(read_env("KIV_TEST_EMPTY").present);
  EXPECT_EQ(read_env("KIV_TEST_EMPTY").text, "");
  EXPECT_TRUE(read_env("KIV_TEST_BAD").present);
  EXPECT_FALSE(read_env("KIV_TEST_BAD").text);
  EXPECT_FALSE(read_env("KIV_TEST_UNSET").present);
}

TEST(Platform, SocketAddresses) {
  const struct {
    const char* text;
    bool ok;
    const char* ip;
    std::uint16_t port;
    bool v6;
  } cases[] = {
      {"127.0.0.1:8080", true, "127.0.0.1", 8080, false},
      {"[::1]:65535", true, "::1", 65535, true},
      {"0.0.0.0:0", true, "0.0.0.0", 0, false},
      {"localhost:80", false, "", 0, false},
      {"127.0.0.1", false, "", 0, false},
      {"127.0.0.1:65536", false, "", 0, false},
      {"127.0.0.1:-1", false, "", 0, false},
      {"127.0.0.1:", false, "", 0, false},
      {"::1:80", false, "", 0, false},
      {"[::1]80", false, "", 0, false},
      {"[127.0.0.1]:80", false, "", 0, false},
      {"", false, "", 0, false},
  };
  for (const auto& c : cases) {
    auto address = parse_socket_address(c.text);
    ASSERT_EQ(address.has_value(), c.ok) << c.text;
    if (!address) continue;
    EXPECT_EQ(address->ip, c.ip);
    EXPECT_EQ(address->port, c.port);
    EXPECT_EQ(address->v6, c.v6);
  }
}

}  // namespace
}  // namespace kiv
