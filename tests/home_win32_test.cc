// The default home on Windows: LOCALAPPDATA, then USERPROFILE.

#include <gtest/gtest.h>

#include "common/fatal.h"
#include "common/home.h"
#include "common/text.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

TEST(HomeWin32, DefaultHomeRules) {
  TempDir temp;
  const std::string base = path_text(temp.path());
  const std::string bad = "\xED\xA0\x80";  // a lone surrogate: not valid Unicode
  struct Case {
    std::optional<std::string> qor, local, profile;
    fs::path expected;
  };
  const Case cases[] = {
      {std::nullopt, base + "\\local", base + "\\p", temp.path() / "local" / "qor"},
      {"", base + "\\local", base + "\\p", temp.path() / "local" / "qor"},   // empty: unset
      {bad, base + "\\local", base + "\\p", temp.path() / "local" / "qor"},  // invalid: unset
      {std::nullopt, "", base + "\\p", temp.path() / "p" / "AppData" / "Local" / "qor"},
      {std::nullopt, bad, base + "\\p", temp.path() / "p" / "AppData" / "Local" / "qor"},
      {std::nullopt, std::nullopt, base + "\\p", temp.path() / "p" / "AppData" / "Local" / "qor"},
      {std::nullopt, base + "\\J\xC3\xB6rg \xE2\x82\xAC", std::nullopt,
       temp.path() / utf8_path("J\xC3\xB6rg \xE2\x82\xAC") / "qor"},
  };
  for (const auto& c : cases) {
    ScopedEnv qor("QOR_HOME", c.qor);
    ScopedEnv local("LOCALAPPDATA", c.local);
    ScopedEnv profile("USERPROFILE", c.profile);
    EXPECT_EQ(qor_home(), c.expected) << path_text(c.expected);
    EXPECT_TRUE(fs::is_directory(c.expected)) << path_text(c.expected);
  }
}

TEST(HomeWin32, EmptyUserProfileGivesARelativeHome) {
  ScopedEnv qor("QOR_HOME", std::nullopt);
  ScopedEnv local("LOCALAPPDATA", std::nullopt);
  ScopedEnv profile("USERPROFILE", "");
  EXPECT_EQ(default_qor_home(), fs::path("AppData") / "Local" / "qor");
}

TEST(HomeWin32, NoHomeAtAllIsFatalWithItsCause) {
  const struct {
    std::optional<std::string> profile;
    const char* message;
  } cases[] = {
      {std::nullopt, "LOCALAPPDATA or USERPROFILE must be set on Windows: USERPROFILE is not set"},
      {"\xED\xB0\x80",
       "LOCALAPPDATA or USERPROFILE must be set on Windows: USERPROFILE is not valid Unicode"},
  };
  for (const auto& c : cases) {
    ScopedEnv qor("QOR_HOME", std::nullopt);
    ScopedEnv local("LOCALAPPDATA", "");
    ScopedEnv profile("USERPROFILE", c.profile);
    try {
      qor_home();
      ADD_FAILURE() << "no fatal error";
    } catch (const FatalError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(HomeWin32, PathsUseBackslashes) {
  TempDir temp;
  ScopedEnv qor("QOR_HOME", path_text(temp.path() / "home"));
  const std::wstring native = perch_dir("agent")->native();
  EXPECT_NE(native.find(L"\\kivery\\agent"), std::wstring::npos) << path_text(*perch_dir("agent"));
}

}  // namespace
}  // namespace kiv
