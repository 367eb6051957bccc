// kiv setup on files it did not make, as a whole process: links are written through, modes are
// the files' own or the user's umask's (never the home's 0600 and 0700), and a setup that cannot
// write both files leaves both as they were.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

using testing::kKiv;

constexpr const char* kOthers = R"({"mcpServers": {"other": {"command": "x"}}})";

fs::perms modes_of(const fs::path& path) {
  return fs::symlink_status(path).permissions() & fs::perms::mask;
}

class SetupPosixTest : public ::testing::Test {
 public:
  testing::TempDir temp_;
  fs::path project = temp_.path() / "project";
  fs::path servers = project / ".mcp.json";
  fs::path claude = project / ".claude";
  fs::path settings = claude / "settings.json";
  mode_t old_umask_ = ::umask(022);

  void SetUp() override { fs::create_directories(project); }
  void TearDown() override { ::umask(old_umask_); }
};

TEST_F(SetupPosixTest, FilesItDidNotMake) {
  using P = fs::perms;
  struct Case {
    const char* name;
    std::function<void(SetupPosixTest&)> before;
    std::function<void(SetupPosixTest&, const testing::CommandResult&)> after;
  };
  const std::vector<Case> cases = {
      {"a link is written through and stays a link",
       [](SetupPosixTest& t) {
         testing::write_file(t.temp_.path() / "shared.json", kOthers);
         fs::create_symlink("../shared.json", t.servers);
       },
       [](SetupPosixTest& t, const testing::CommandResult& r) {
         EXPECT_EQ(r.exit_code, 0) << r.err;
         EXPECT_TRUE(fs::is_symlink(t.servers));
         const std::string shared = testing::read_file_or_empty(t.temp_.path() / "shared.json");
         EXPECT_NE(shared.find("\"kiv\""), std::string::npos) << shared;
         EXPECT_NE(shared.find("\"other\""), std::string::npos) << shared;
       }},
      {"rewritten files keep their modes",
       [](SetupPosixTest& t) {
         testing::write_file(t.servers, kOthers);
         fs::create_directories(t.claude);
         testing::write_file(t.settings, "{}");
         fs::permissions(t.servers, P::owner_read | P::owner_write | P::group_read);
         fs::permissions(t.settings, P::owner_read | P::owner_write | P::others_read);
         fs::permissions(t.claude, P::owner_all | P::group_read | P::group_exec);
       },
       [](SetupPosixTest& t, const testing::CommandResult& r) {
         EXPECT_EQ(r.exit_code, 0) << r.err;
         EXPECT_EQ(modes_of(t.servers), P::owner_read | P::owner_write | P::group_read);
         EXPECT_EQ(modes_of(t.settings), P::owner_read | P::owner_write | P::others_read);
         EXPECT_EQ(modes_of(t.claude), P::owner_all | P::group_read | P::group_exec);
       }},
      {"new files take the umask's modes", [](SetupPosixTest&) {},
       [](SetupPosixTest& t, const testing::CommandResult& r) {
         EXPECT_EQ(r.exit_code, 0) << r.err;
         const P file = P::owner_read | P::owner_write | P::group_read | P::others_read;
         EXPECT_EQ(modes_of(t.servers), file);
         EXPECT_EQ(modes_of(t.settings), file);
         EXPECT_EQ(modes_of(t.claude),
                   P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec);
       }},
      {".claude that is a file changes nothing",
       [](SetupPosixTest& t) {
         testing::write_file(t.servers, kOthers);
         testing::write_file(t.claude, "a file");
       },
       [](SetupPosixTest& t, const testing::CommandResult& r) {
         EXPECT_EQ(r.exit_code, 1);
         EXPECT_NE(r.err.find(t.claude.string() + " is not a directory; nothing was changed"),
                   std::string::npos)
             << r.err;
         EXPECT_EQ(testing::read_file_or_empty(t.servers), kOthers);
         EXPECT_EQ(testing::read_file_or_empty(t.claude), "a file");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(project);
    fs::remove(temp_.path() / "shared.json");
    fs::create_directories(project);
    c.before(*this);
    c.after(*this, testing::run_command({kKiv, "setup", project.string()}));
  }
}

// The second file cannot be written (its directory refuses new entries): the first, already
// written, is put back as it was.
TEST_F(SetupPosixTest, ASecondWriteThatFailsPutsTheFirstBack) {
  const std::vector<std::string> prefix =
      ::geteuid() == 0 ? std::vector<std::string>{"/usr/bin/setpriv",
                                                  "--bounding-set=-dac_override,-dac_read_search"}
                       : std::vector<std::string>{};
  testing::write_file(servers, kOthers);
  fs::create_directories(claude);
  testing::write_file(settings, "{}");
  fs::permissions(claude, fs::perms::owner_read | fs::perms::owner_exec);
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), {kKiv, "setup", project.string()});
  const auto r = testing::run_command(argv);
  fs::permissions(claude, fs::perms::owner_all);
  if (r.exit_code == 0) GTEST_SKIP() << "no way here to run kiv without bypassing file modes";
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find(servers.string() + " was put back as it was"), std::string::npos) << r.err;
  EXPECT_EQ(testing::read_file_or_empty(servers), kOthers);
  EXPECT_EQ(testing::read_file_or_empty(settings), "{}");
}

}  // namespace
}  // namespace kiv
