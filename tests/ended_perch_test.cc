#include "common/ended_perch.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/delivery.h"
#include "common/directory_lock.h"
#include "common/home.h"
#include "common/session_cache.h"
#include "common/spool.h"
#include "idle_hook_test.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::IdleHookTest;

class EndedPerchTest : public testing::HomeTest {
 protected:
  fs::path kivery = kivery_dir();

  // A perch as a session leaves it at its end: its record, an empty spool, an empty inbox.
  fs::path ended_perch(const std::string& id) {
    const fs::path dir = perch(id);
    EXPECT_TRUE(open_spool(dir));
    fs::create_directories(dir / "inbox");
    testing::write_file(dir / "info.json", testing::info_json("1", "live"));
    return dir;
  }

  // Whether anything is left aside in the kivery.
  bool left_aside() const {
    for (const auto& entry : fs::directory_iterator(kivery)) {
      if (entry.path().filename().string().starts_with(".ended")) return true;
    }
    return false;
  }
};

// Only a perch that nothing holds and nothing waits in moves; once moved it is no perch for a
// sender, and with nothing reaching it meanwhile it goes.
TEST_F(EndedPerchTest, APerchThatNothingHoldsOrWaitsInGoes) {
  struct Case {
    const char* name;
    void (*fill)(const fs::path& perch);
    bool moves;
  } cases[] = {
      {"nothing waits", [](const fs::path&) {}, true},
      {"a row waits in the spool",
       [](const fs::path& p) {
         EXPECT_TRUE(enqueue_message(p.filename().string(), "bob", "m", p.parent_path()));
       },
       false},
      {"a message file waits in the inbox",
       [](const fs::path& p) { testing::write_file(p / "inbox" / "a.msg", "m"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = ended_perch("p");
    c.fill(dir);
    const auto aside = set_perch_aside(dir);
    EXPECT_EQ(aside.has_value(), c.moves);
    if (!aside) {
      EXPECT_TRUE(fs::exists(dir / "info.json"));
      fs::remove_all(dir);
      continue;
    }
    EXPECT_FALSE(fs::exists(dir));
    const auto checked = check_message(kivery, "p", "bob", "hello", {});
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->addressing, Addressing::NoPerch) << "aside, it is no perch";
    EXPECT_EQ(remove_set_aside(*aside), AsideEnd::Removed);
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_FALSE(left_aside());
  }

  // A join holds it, or the session's idle hook its waiter: it stays.
  for (const char* held : {"", ".waiter"}) {
    SCOPED_TRACE(held);
    const fs::path dir = ended_perch("held");
    const fs::path locked = *held ? dir / held : dir;  // no trailing separator: the same name
    fs::create_directories(locked);
    // Held on a thread of its own, as another process would hold it: on Windows the holder of a
    // lock is a thread, which may take it again.
    std::promise<bool> taken;
    std::promise<void> done;
    std::thread holder([&] {
      const auto lock = try_lock_directory(locked);
      taken.set_value(lock && *lock);
      done.get_future().wait();
    });
    EXPECT_TRUE(taken.get_future().get());
    EXPECT_FALSE(set_perch_aside(dir));
    done.set_value();
    holder.join();
    EXPECT_TRUE(fs::exists(dir / "info.json"));
  }
}

// The session's end ends its idle hook, which waits in the perch, with nothing taken, and then
// removes the perch, which nothing waits in.
TEST_F(IdleHookTest, TheSessionsEndEndsItAndRemovesThePerch) {
  const auto waiter = waiting_waiter();
  ASSERT_TRUE(waiter);
  const auto ended = testing::run_command(
      {testing::kKiv, "hook", "session-end"},
      R"({"session_id":"5e55","hook_event_name":"SessionEnd","reason":"logout"})");
  ASSERT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_EQ(ended.err, "");
  ASSERT_EQ(waiter->wait(15s), 0) << waiter->err();
  EXPECT_EQ(waiter->err(), "");
  EXPECT_FALSE(fs::exists(perch("alice")));
  EXPECT_EQ(session_perch(kivery_dir(), "5e55"), "alice") << "the cache line stays";
}

// A sender that found the perch just before it moved, and stores its message right after, makes a
// new perch of that id: the message waits there, and the place aside still goes.
TEST_F(EndedPerchTest, ASendThatFoundThePerchBeforeItMovedKeepsItsMessage) {
  const fs::path dir = ended_perch("p");
  const auto checked = check_message(kivery, "p", "bob", "found you", {});
  ASSERT_TRUE(checked);
  ASSERT_EQ(checked->addressing, Addressing::Waiting);
  const auto aside = set_perch_aside(dir);
  ASSERT_TRUE(aside);
  const auto delivered = deliver_message(kivery, *checked);
  ASSERT_TRUE(delivered) << delivered.error();
  EXPECT_EQ(*delivered, Via::Spool);
  EXPECT_EQ(remove_set_aside(*aside), AsideEnd::Removed);
  EXPECT_FALSE(left_aside());
  const auto waiting = messages_after(dir, 0);
  ASSERT_TRUE(waiting);
  ASSERT_EQ(waiting->size(), 1u);
  EXPECT_EQ((*waiting)[0].body, "found you");
}

}  // namespace
}  // namespace kiv
