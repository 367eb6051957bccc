#include "common/home.h"

#include <gtest/gtest.h>

#include "common/fatal.h"
#include "common/files.h"
#include "common/text.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::expect_fatal;
using testing::ScopedEnv;
using testing::TempDir;

TEST(Home, QorHomeFromEnvironmentIsCreatedWithParents) {
  TempDir temp;
  const fs::path home = temp.path() / "a" / "b" / "home";
  ScopedEnv qor("QOR_HOME", path_text(home));
  // No default home is needed, by the rules of any OS.
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv h("HOME", std::nullopt);
  ScopedEnv local("LOCALAPPDATA", std::nullopt);
  ScopedEnv profile("USERPROFILE", std::nullopt);
  EXPECT_EQ(qor_home(), home);
  EXPECT_TRUE(fs::is_directory(home));
}

class HomeDirs : public testing::HomeTest {};

TEST_F(HomeDirs, FixedDirectoriesAreCreatedOnDemand) {
  EXPECT_EQ(kivery_dir(), home() / "kivery");
  EXPECT_EQ(kivery_dir(), home() / "kivery");  // a second call finds it and is no error
  EXPECT_EQ(tracked_dir(), home() / "morviks" / "tracked");
  EXPECT_EQ(status_dir(), home() / "status");
  EXPECT_EQ(session_cache_path(), home() / "kivery" / ".session-cache");
  EXPECT_EQ(seed_dir(), home() / "morviks" / "tracked" / "seed");
  for (const char* dir : {"kivery", "morviks/tracked", "status"}) {
    EXPECT_TRUE(fs::is_directory(home() / dir)) << dir;
  }
  EXPECT_FALSE(entry_exists(seed_dir()));
  EXPECT_FALSE(entry_exists(session_cache_path()));
}

TEST_F(HomeDirs, PerchPathsNeverCreateThePerch) {
  EXPECT_EQ(perch_dir("bob"), home() / "kivery" / "bob");
  EXPECT_EQ(ready_marker_path("bob"), home() / "kivery" / "bob" / "ready");
  EXPECT_EQ(perch_info_path("bob"), home() / "kivery" / "bob" / "info.json");
  EXPECT_EQ(tracked_agent_dir("7"), home() / "morviks" / "tracked" / "agents" / "7");
  EXPECT_EQ(tracked_agent_info_path("7"),
            home() / "morviks" / "tracked" / "agents" / "7" / "info.json");
  EXPECT_TRUE(fs::is_directory(home() / "kivery"));
  EXPECT_FALSE(entry_exists(home() / "kivery" / "bob"));
  EXPECT_FALSE(entry_exists(home() / "morviks" / "tracked" / "agents"));
}

TEST_F(HomeDirs, IdsThatNameNoPerchNeverBecomePaths) {
  for (const char* id : {"", ".", "..", "../x", "a\\b", "c:"}) {
    EXPECT_FALSE(perch_dir(id)) << id;
    EXPECT_FALSE(ready_marker_path(id)) << id;
    EXPECT_FALSE(perch_info_path(id)) << id;
    EXPECT_FALSE(tracked_agent_dir(id)) << id;
    EXPECT_FALSE(tracked_agent_info_path(id)) << id;
  }
  EXPECT_TRUE(fs::is_directory(home() / "kivery"));
}

TEST_F(HomeDirs, HomeThatIsAFile) {
  TempDir temp;
  const fs::path file = temp.path() / "file";
  testing::write_file(file, "x");
  ScopedEnv qor("QOR_HOME", path_text(file));
  EXPECT_EQ(qor_home(), file);
  expect_fatal([] { kivery_dir(); }, "Failed to create kivery directory");
}

TEST_F(HomeDirs, UncreatableHomeIsFatal) {
  TempDir temp;
  testing::write_file(temp.path() / "file", "x");
  ScopedEnv qor("QOR_HOME", path_text(temp.path() / "file" / "home"));
  expect_fatal([] { qor_home(); }, "Failed to create QOR_HOME directory");
}

TEST_F(HomeDirs, FixedDirectoryBlockedByAFileIsFatal) {
  fs::create_directories(home());
  testing::write_file(home() / "morviks", "");
  testing::write_file(home() / "status", "");
  expect_fatal([] { tracked_dir(); }, "Failed to create morvik directory");
  // An existing entry that is not a directory is returned as it is.
  EXPECT_EQ(status_dir(), home() / "status");
  testing::write_file(home() / "kivery", "");
  EXPECT_EQ(kivery_dir(), home() / "kivery");
}

}  // namespace
}  // namespace kiv
