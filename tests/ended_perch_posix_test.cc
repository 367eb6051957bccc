// A sender whose spool connection is open while the perch moves aside (the move of a directory
// with open files is POSIX's: Windows refuses it, and the perch then stays).

#include <gtest/gtest.h>

#include "common/delivery.h"
#include "common/ended_perch.h"
#include "common/home.h"
#include "common/spool.h"
#include "common/sqlite.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

class EndedPerchPosixTest : public testing::HomeTest {
 protected:
  fs::path kivery = kivery_dir();

  fs::path ended_perch(const std::string& id) {
    const fs::path dir = perch(id);
    EXPECT_TRUE(open_spool(dir));
    testing::write_file(dir / "info.json", testing::info_json("1", "live"));
    return dir;
  }

  static Result<void, StorageError> insert(Database& db, const std::string& body) {
    const std::string sql =
        "INSERT INTO messages (from_id, body, created_at) VALUES ('bob', '" + body + "', 0)";
    return exec(db, sql.c_str());
  }

  std::vector<std::string> bodies(const fs::path& dir) {
    std::vector<std::string> found;
    const auto waiting = messages_after(dir, 0);
    EXPECT_TRUE(waiting);
    if (waiting) {
      for (const auto& m : *waiting) found.push_back(m.body);
    }
    return found;
  }

  bool left_aside() const {
    for (const auto& entry : fs::directory_iterator(kivery)) {
      if (entry.path().filename().string().starts_with(".ended")) return true;
    }
    return false;
  }
};

// The sender's row lands in the moved spool before the second look: the perch comes back with it;
// and when a new perch has taken the id meanwhile, the row is sent on to it.
TEST_F(EndedPerchPosixTest, AMessageThatReachedThePerchAsideBringsItBack) {
  for (const bool id_taken : {false, true}) {
    SCOPED_TRACE(id_taken ? "the id taken by a new perch" : "the id free");
    const fs::path dir = ended_perch("p");
    auto sender = open_spool(dir);
    ASSERT_TRUE(sender);
    const auto checked = check_message(kivery, "p", "carol", "new perch", {});
    ASSERT_TRUE(checked);
    const auto aside = set_perch_aside(dir);
    ASSERT_TRUE(aside);
    ASSERT_TRUE(insert(*sender, "landed aside"));
    if (id_taken) {
      ASSERT_TRUE(deliver_message(kivery, *checked));
    }
    EXPECT_EQ(remove_set_aside(*aside), AsideEnd::Restored);
    EXPECT_FALSE(left_aside());
    auto expected = std::vector<std::string>{"landed aside"};
    if (id_taken) expected = {"new perch", "landed aside"};
    EXPECT_EQ(bodies(dir), expected);
    EXPECT_EQ(fs::exists(dir / "info.json"), !id_taken) << "the perch itself came back";
    fs::remove_all(dir);
  }
}

// A sender whose connection stayed open through the whole removal cannot store into the removed
// spool: its insert fails, and nothing it believes stored is lost with it.
TEST_F(EndedPerchPosixTest, ASenderStillHoldingTheRemovedSpoolCannotStoreInIt) {
  const fs::path dir = ended_perch("p");
  auto sender = open_spool(dir);
  ASSERT_TRUE(sender);
  const auto aside = set_perch_aside(dir);
  ASSERT_TRUE(aside);
  EXPECT_EQ(remove_set_aside(*aside), AsideEnd::Removed);
  EXPECT_FALSE(left_aside());
  EXPECT_FALSE(insert(*sender, "too late"));
}

}  // namespace
}  // namespace kiv
