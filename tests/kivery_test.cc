#include "common/kivery.h"

#include <gtest/gtest.h>

#include "common/fatal.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

TEST(Kivery, NamesPerch) {
  const struct {
    const char* id;
    bool names;
  } cases[] = {
      {"agent-7", true}, {"a.b", true},  {"...", true},  {".hidden", true}, {"", false},
      {".", false},      {"..", false},  {"a/b", false}, {"a\\b", false},   {"c:", false},
      {"/", false},      {"x:y", false}, {" ", true},
  };
  for (const auto& c : cases) EXPECT_EQ(names_perch(c.id), c.names) << "id '" << c.id << "'";
}

// Runs `f` expecting a FatalError whose message starts with `prefix` followed by ": ".
template <typename F>
void expect_fatal(F f, const std::string& prefix) {
  try {
    f();
    ADD_FAILURE() << "no fatal error, expected " << prefix;
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()).rfind(prefix + ": ", 0), 0u) << e.what();
  }
}

TEST(Kivery, QorHomeFromEnvironmentIsCreatedWithParents) {
  TempDir temp;
  const fs::path home = temp.path() / "a" / "b" / "home";
  ScopedEnv qor("QOR_HOME", home.string());
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv h("HOME", std::nullopt);
  EXPECT_EQ(qor_home(), home);
  EXPECT_TRUE(fs::is_directory(home));
}

TEST(Kivery, DefaultHomeRules) {
  TempDir temp;
  const std::string base = temp.path().string();
  struct Case {
    std::optional<std::string> qor, xdg, home;
    fs::path expected;
  };
  const Case cases[] = {
      {std::nullopt, base + "/xdg", base + "/h", fs::path(base) / "xdg" / "qor"},
      {"", base + "/xdg", base + "/h", fs::path(base) / "xdg" / "qor"},  // empty QOR_HOME: unset
      {std::nullopt, "relative", base + "/h", fs::path(base) / "h/.local/share/qor"},
      {std::nullopt, "", base + "/h", fs::path(base) / "h/.local/share/qor"},
      {std::nullopt, std::nullopt, base + "/h", fs::path(base) / "h/.local/share/qor"},
  };
  for (const auto& c : cases) {
    ScopedEnv qor("QOR_HOME", c.qor);
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv h("HOME", c.home);
    EXPECT_EQ(qor_home(), c.expected);
    EXPECT_TRUE(fs::is_directory(c.expected));
  }
}

TEST(Kivery, NoHomeAtAllIsFatal) {
  ScopedEnv qor("QOR_HOME", std::nullopt);
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv h("HOME", std::nullopt);
  try {
    qor_home();
    ADD_FAILURE() << "no fatal error";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "XDG_DATA_HOME or HOME must be set");
  }
}

class KiveryHome : public testing::HomeTest {};

TEST_F(KiveryHome, FixedDirectoriesAreCreatedOnDemand) {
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

TEST_F(KiveryHome, PerchPathsNeverCreateThePerch) {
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

TEST_F(KiveryHome, IdsThatNameNoPerchNeverBecomePaths) {
  for (const char* id : {"", ".", "..", "../x", "a\\b", "c:"}) {
    EXPECT_FALSE(perch_dir(id)) << id;
    EXPECT_FALSE(ready_marker_path(id)) << id;
    EXPECT_FALSE(perch_info_path(id)) << id;
    EXPECT_FALSE(tracked_agent_dir(id)) << id;
    EXPECT_FALSE(tracked_agent_info_path(id)) << id;
  }
  EXPECT_TRUE(fs::is_directory(home() / "kivery"));
}

TEST_F(KiveryHome, FixedDirectoryBlockedByAFileIsFatal) {
  // A dangling link counts as missing, and nothing can be made in its place.
  fs::create_directories(home());
  fs::create_symlink(home() / "nowhere", home() / "status");
  testing::write_file(home() / "morviks", "");
  expect_fatal([] { status_dir(); }, "Failed to create status directory");
  expect_fatal([] { tracked_dir(); }, "Failed to create morvik directory");
  // An existing entry that is not a directory is returned as it is.
  testing::write_file(home() / "kivery", "");
  EXPECT_EQ(kivery_dir(), home() / "kivery");
}

TEST_F(KiveryHome, HomeThatIsAFile) {
  TempDir temp;
  const fs::path file = temp.path() / "file";
  testing::write_file(file, "x");
  ScopedEnv qor("QOR_HOME", file.string());
  EXPECT_EQ(qor_home(), file);
  expect_fatal([] { kivery_dir(); }, "Failed to create kivery directory");
}

TEST_F(KiveryHome, UncreatableHomeIsFatal) {
  TempDir temp;
  testing::write_file(temp.path() / "file", "x");
  ScopedEnv qor("QOR_HOME", (temp.path() / "file" / "home").string());
  expect_fatal([] { qor_home(); }, "Failed to create QOR_HOME directory");
  ScopedEnv no_qor("QOR_HOME", std::nullopt);
  ScopedEnv xdg("XDG_DATA_HOME", (temp.path() / "file").string());
  expect_fatal([] { qor_home(); }, "Failed to create qor home directory");
}

TEST_F(KiveryHome, ExistenceFollowsLinks) {
  fs::create_directories(home());
  fs::create_symlink(home() / "nowhere", home() / "dangling");
  fs::create_directory_symlink(home(), home() / "loop");
  EXPECT_FALSE(entry_exists(home() / "dangling"));
  EXPECT_TRUE(entry_exists(home() / "loop"));
  EXPECT_FALSE(read_file(home() / "loop"));      // a directory cannot be read as a file
  EXPECT_FALSE(read_file(home() / "dangling"));  // nor can a missing one
  testing::write_file(home() / "f", std::string("a\0b", 3));
  EXPECT_EQ(read_file(home() / "f"), std::string("a\0b", 3));
}

}  // namespace
}  // namespace kiv
