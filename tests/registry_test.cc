#include "common/registry.h"

#include <gtest/gtest.h>

#include <string>

#include "common/home.h"
#include "sql_rows.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;
using testing::sql_exec;
using testing::sql_rows;

class RegistryTest : public testing::HomeTest {
 protected:
  fs::path kivery = kivery_dir();
  fs::path file = kivery / ".registry";

  void add(const std::string& values) {
    ASSERT_TRUE(open_registry(kivery));
    sql_exec(file, ("INSERT INTO agents (id, address, pid, started) VALUES " + values).c_str());
  }
};

TEST_F(RegistryTest, LookupOnAMissingRegistryCreatesAnEmptyTable) {
  EXPECT_FALSE(lookup_address("a", kivery));
  EXPECT_FALSE(lookup_pid("a", kivery));
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(sql_rows(file, "SELECT COUNT(*) FROM agents"), (Rows{{"0"}}));
  EXPECT_EQ(sql_rows(file, "SELECT name FROM pragma_table_info('agents') ORDER BY cid"),
            (Rows{{"id"}, {"address"}, {"pid"}, {"started"}}));
  EXPECT_EQ(sql_rows(file, "PRAGMA journal_mode"), (Rows{{"wal"}}));
}

TEST_F(RegistryTest, LookupsReadOnlyValuesOfTheRightTypeAndRange) {
  add("('max', '127.0.0.1:1', 4294967295, 't'), "
      "('over', '127.0.0.1:2', 4294967296, 't'), "
      "('neg', '127.0.0.1:3', -1, 't'), "
      "('text-pid', '127.0.0.1:4', 'abc', 't'), "
      "('real-pid', '127.0.0.1:5', 12.5, 't'), "
      "('blob-address', x'3132', 7, 't'), "
      "('it''s', '[::1]:6', 8, 't')");
  struct Case {
    const char* id;
    std::optional<std::string> address;
    std::optional<std::uint32_t> pid;
  };
  const Case cases[] = {
      {"max", "127.0.0.1:1", 4294967295u},
      {"over", "127.0.0.1:2", std::nullopt},
      {"neg", "127.0.0.1:3", std::nullopt},
      {"text-pid", "127.0.0.1:4", std::nullopt},
      {"real-pid", "127.0.0.1:5", std::nullopt},
      {"blob-address", std::nullopt, 7u},
      {"it's", "[::1]:6", 8u},  // a quote is matched exactly, as a bound value
      {"it", std::nullopt, std::nullopt},
      {"missing", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(lookup_address(c.id, kivery), c.address);
    EXPECT_EQ(lookup_pid(c.id, kivery), c.pid);
  }
}

TEST_F(RegistryTest, RemoveAgentDeletesOnlyThatRow) {
  add("('a', '127.0.0.1:1', 1, 't'), ('b', '127.0.0.1:2', 2, 't')");
  ASSERT_TRUE(remove_agent("nobody", kivery));
  ASSERT_TRUE(remove_agent("a' OR '1'='1", kivery));
  EXPECT_EQ(sql_rows(file, "SELECT id FROM agents ORDER BY id"), (Rows{{"a"}, {"b"}}));
  ASSERT_TRUE(remove_agent("a", kivery));
  EXPECT_EQ(sql_rows(file, "SELECT id FROM agents ORDER BY id"), (Rows{{"b"}}));
}

TEST_F(RegistryTest, SweepDeadKeepsLiveAndUnreadableRows) {
  ASSERT_TRUE(sweep_dead(kivery));  // empty table
  testing::ChildProcess live;
  const auto dead = testing::dead_pid();
  add("('live', '127.0.0.1:1', " + std::to_string(live.pid()) + ", 't'), " +
      "('dead', '127.0.0.1:2', " + std::to_string(dead) + ", 't'), " +
      "('zero', '127.0.0.1:3', 0, 't'), " + "('over', '127.0.0.1:4', 4294967296, 't'), " +
      "('text', '127.0.0.1:5', 'x', 't')");
  ASSERT_TRUE(sweep_dead(kivery));
  EXPECT_EQ(sql_rows(file, "SELECT id FROM agents ORDER BY id"),
            (Rows{{"live"}, {"over"}, {"text"}}));
}

TEST_F(RegistryTest, FailuresAreReturnedByRemoveAndSweepAndSwallowedByLookups) {
  testing::write_file(file, std::string(4096, 'j'));  // not a database
  EXPECT_FALSE(lookup_address("a", kivery));
  EXPECT_FALSE(lookup_pid("a", kivery));
  auto removed = remove_agent("a", kivery);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().code, 26);  // SQLITE_NOTADB
  EXPECT_FALSE(sweep_dead(kivery));
}

TEST_F(RegistryTest, RegisterReplacesTheRowAndOnlyItsOwnerUnregistersIt) {
  ASSERT_TRUE(register_agent("it's", "127.0.0.1:1", 10, "2026-01-01T00:00:00Z", kivery));
  ASSERT_TRUE(register_agent("other", "127.0.0.1:9", 99, "s", kivery));
  // A newer process of the same id takes the row over.
  ASSERT_TRUE(register_agent("it's", "127.0.0.1:2", 20, "2026-01-02T00:00:00Z", kivery));
  EXPECT_EQ(sql_rows(file, "SELECT id, address, pid, started FROM agents ORDER BY id"),
            (Rows{{"it's", "127.0.0.1:2", "20", "2026-01-02T00:00:00Z"},
                  {"other", "127.0.0.1:9", "99", "s"}}));
  // The older one leaving removes nothing; the owner leaving removes only its row.
  ASSERT_TRUE(unregister_agent("it's", 10, kivery));
  EXPECT_EQ(lookup_pid("it's", kivery), 20u);
  ASSERT_TRUE(unregister_agent("it's", 20, kivery));
  EXPECT_EQ(sql_rows(file, "SELECT id FROM agents"), (Rows{{"other"}}));
}

}  // namespace
}  // namespace kiv
