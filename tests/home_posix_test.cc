// The default home on POSIX (XDG_DATA_HOME, then HOME) and what symbolic links do to it.

#include <gtest/gtest.h>

#include "common/fatal.h"
#include "common/home.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::expect_fatal;
using testing::ScopedEnv;
using testing::TempDir;

TEST(HomePosix, DefaultHomeRules) {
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

TEST(HomePosix, NoHomeAtAllIsFatal) {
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

class HomePosixDirs : public testing::HomeTest {};

TEST_F(HomePosixDirs, DanglingLinkBlocksAFixedDirectory) {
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

TEST_F(HomePosixDirs, UncreatableDefaultHomeIsFatal) {
  TempDir temp;
  testing::write_file(temp.path() / "file", "x");
  ScopedEnv no_qor("QOR_HOME", std::nullopt);
  ScopedEnv xdg("XDG_DATA_HOME", (temp.path() / "file").string());
  expect_fatal([] { qor_home(); }, "Failed to create qor home directory");
}

}  // namespace
}  // namespace kiv
