// The environment, the host's name and the machine's name.

#include "common/environment.h"

#include <gtest/gtest.h>

#include <string>

#include "common/text.h"
#include "support.h"

namespace kiv {
namespace {

TEST(Platform, ReadEnv) {
  testing::ScopedEnv set("KIV_TEST_VAR", "v\xC3\xA9 \xF0\x9F\x90\xA6");
  testing::ScopedEnv empty("KIV_TEST_EMPTY", "");
  testing::ScopedEnv bad("KIV_TEST_BAD", "a\xED\xA0\x80");  // a lone UTF-16 surrogate
  testing::ScopedEnv unset("KIV_TEST_UNSET", std::nullopt);
  EXPECT_EQ(read_env("KIV_TEST_VAR").text, "v\xC3\xA9 \xF0\x9F\x90\xA6");
  EXPECT_TRUE(read_env("KIV_TEST_EMPTY").present);
  EXPECT_EQ(read_env("KIV_TEST_EMPTY").text, "");
  EXPECT_TRUE(read_env("KIV_TEST_BAD").present);
  EXPECT_FALSE(read_env("KIV_TEST_BAD").text);
  EXPECT_FALSE(read_env("KIV_TEST_UNSET").present);
}

TEST(Platform, HostName) {
  const auto name = host_name();
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->empty());
  EXPECT_TRUE(is_valid_utf8(*name));
}

TEST(MachineName, ComputerNameThenHostNameThenUnknown) {
  {
    testing::ScopedEnv name("COMPUTERNAME", "  BOX-7 ");
    EXPECT_EQ(machine_name(), "  BOX-7 ");
  }
  const auto host = host_name();
  ASSERT_TRUE(host.has_value());
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(""), std::optional<std::string>("\xED\xA0\x80"),
        std::optional<std::string>()}) {
    testing::ScopedEnv name("COMPUTERNAME", value);
    EXPECT_EQ(machine_name(), *host);
  }
}

}  // namespace
}  // namespace kiv
