#include "common/paths.h"

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/text.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(Paths, NamesPerch) {
  const struct {
    std::string_view id;
    bool names;
  } cases[] = {
      {"agent-7", true},
      {"a.b", true},
      {"a.", true},
      // A leading "." is the kivery's own: ".registry", ".session-cache" and any other.
      {"...", false},
      {".hidden", false},
      {".registry", false},
      {".session-cache", false},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {"c:", false},
      {"/", false},
      {"x:y", false},
      {" ", true},
      // Control characters: line feed, tab, escape, NUL inside, DEL, and C1 (NEL, CSI).
      {"a\nb", false},
      {"a\tb", false},
      {"\x1b[31m", false},
      {std::string_view("a\0b", 3), false},
      {"a\x7f", false},
      {"a\xc2\x85", false},
      {"\xc2\x9b", false},
      // Neighbours that are not controls: U+00A0 and U+00E9.
      {"a\xc2\xa0", true},
      {"caf\xc3\xa9", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(names_perch(c.id), c.names) << "id '" << lossy_utf8(c.id) << "'";
}

// Every builder joins under the directory it is given, which need not exist, and makes nothing.
TEST(Paths, BuildersOnlyJoin) {
  TempDir temp;
  const fs::path home = temp.path() / "home";
  const fs::path kivery = home / "kivery";
  const fs::path tracked = home / "morviks" / "tracked";
  const fs::path perch = kivery / "bob";
  const struct {
    fs::path built;
    fs::path expected;
  } cases[] = {
      {kivery_in(home), kivery},
      {tracked_in(home), tracked},
      {status_in(home), home / "status"},
      {pulses_in(home), home / "pulses"},
      {logs_latest_in(home), home / "logs_latest"},
      {session_cache_in(kivery), kivery / ".session-cache"},
      {registry_in(kivery), kivery / ".registry"},
      {perch_dir(kivery, "bob").value_or(""), perch},
      {seed_in(tracked), tracked / "seed"},
      {tracked_agent_in(tracked, "7").value_or(""), tracked / "agents" / "7"},
      {tracked_agent_info_in(tracked, "7").value_or(""), tracked / "agents" / "7" / "info.json"},
      {perch_entry(perch, PerchEntry::Info), perch / "info.json"},
      {perch_entry(perch, PerchEntry::Ready), perch / "ready"},
      {perch_entry(perch, PerchEntry::IdleReady), perch / ".idle-ready"},
      {perch_entry(perch, PerchEntry::HasMessages), perch / ".has-messages"},
      {perch_entry(perch, PerchEntry::Poison), perch / "poison"},
      {perch_entry(perch, PerchEntry::Inbox), perch / "inbox"},
      {perch_entry(perch, PerchEntry::Spool), perch / "spool.db"},
      {perch_entry(perch, PerchEntry::JoinProcess), perch / ".join"},
      {perch_entry(perch, PerchEntry::Activity), perch / ".activity"},
      {perch_entry(perch, PerchEntry::TooLong), perch / ".too-long"},
      {perch_entry(perch, PerchEntry::Waiter), perch / ".waiter"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.built, c.expected) << path_text(c.expected);
  EXPECT_FALSE(entry_exists(home));
}

TEST(Paths, IdsThatNameNoPerchNeverBecomePaths) {
  const fs::path dir = "base";
  for (const char* id : {"", ".", "..", "../x", "a/b", "a\\b", "c:", ".registry"}) {
    EXPECT_FALSE(perch_dir(dir, id)) << id;
    EXPECT_FALSE(tracked_agent_in(dir, id)) << id;
    EXPECT_FALSE(tracked_agent_info_in(dir, id)) << id;
  }
}

}  // namespace
}  // namespace kiv
