// kiv inbox run by a user who may read a perch but not take from it (POSIX users).

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/home.h"
#include "common/spool.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

using testing::kKiv;

class InboxPosixTest : public testing::HomeTest {};

// Another user who can read the perch but not write to it cannot take its messages: the reader
// says why and fails, and the messages stay for the perch's own user.
TEST_F(InboxPosixTest, AReaderThatMayNotTakeFailsWithTheReason) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "needs root and setpriv to act as another user";
  }
  const fs::path kivery = kivery_dir();
  ASSERT_TRUE(enqueue_message("alice", "bob", "for alice only", kivery));
  fs::create_directories(kivery / "alice" / "inbox");
  for (const auto& entry : fs::recursive_directory_iterator(outside())) {
    fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0755) : fs::perms(0644));
  }
  fs::permissions(outside(), fs::perms(0755));
  for (const char* place : {"spool", "inbox"}) {
    SCOPED_TRACE(place);
    if (std::string(place) == "inbox") {
      testing::write_file(
          kivery / "alice" / "inbox" / "1.msg",
          R"({"from":"bob","body":"a file","received_at":"2026-01-01T00:00:00.000Z","via":"tcp"})");
      fs::permissions(kivery / "alice" / "inbox" / "1.msg", fs::perms(0644));
    }
    const auto other = testing::run_command({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups", kKiv, "inbox", "alice"});
    EXPECT_EQ(other.exit_code, 1) << other.out << other.err;
    EXPECT_NE(other.err.find("cannot take"), std::string::npos) << other.err;
    EXPECT_EQ(other.out.find("No messages."), std::string::npos) << other.out;
  }
  const auto own = testing::run_command({kKiv, "inbox", "alice"});
  EXPECT_EQ(own.exit_code, 0) << own.err;
  EXPECT_NE(own.out.find("for alice only"), std::string::npos) << own.out;
  EXPECT_NE(own.out.find("a file"), std::string::npos) << own.out;
}

// A reader whose output fails leaves the spool's marker, which the hooks look at, with the
// messages; one that writes them out takes the marker with the last of them.
TEST_F(InboxPosixTest, TheMarkerGoesOnlyWithATakeThatWasWrittenOut) {
  const fs::path kivery = kivery_dir();
  const fs::path marker = kivery / "alice" / ".has-messages";
  const struct {
    const char* output;
    int exit_code;
    bool marked;  // the marker and both messages are left
  } cases[] = {
      {"/dev/full", 1, true},
      {"/dev/null", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    for (const char* body : {"one", "two"})
      ASSERT_TRUE(enqueue_message("alice", "bob", body, kivery));
    const auto r =
        testing::run_command({"/bin/sh", "-c", "exec \"$0\" inbox alice > \"$1\"", kKiv, c.output});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(fs::exists(marker), c.marked);
    EXPECT_EQ(*pending_count("alice", kivery), c.marked ? 2u : 0u);
  }
}

}  // namespace
}  // namespace kiv
