// The spool on POSIX, where a directory name may hold ":" and "?".

#include <gtest/gtest.h>

#include <filesystem>

#include "common/home.h"
#include "common/spool.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

using SpoolPosix = testing::HomeTest;

TEST_F(SpoolPosix, RelativeHomeNamedLikeAUriIsAPlainPath) {
  // "file:h?mode=ro" as a URI would open a read-only database somewhere else.
  const fs::path cwd = fs::current_path();
  fs::create_directories(home());
  fs::current_path(home());
  {
    testing::ScopedEnv qor("QOR_HOME", "file:h?mode=ro");
    const fs::path relative = kivery_dir();
    EXPECT_TRUE(enqueue_message("bob", "a", "hi", relative));
    EXPECT_EQ(pending_count("bob", relative).value(), 1u);
  }
  fs::current_path(cwd);
  EXPECT_TRUE(fs::exists(home() / "file:h?mode=ro" / "kivery" / "bob" / "spool.db"));
}

}  // namespace
}  // namespace kiv
