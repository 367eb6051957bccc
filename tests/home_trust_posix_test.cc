// A home, kivery, perch or store that another user owns or may write is refused by every command
// that would use it, naming the entry and the command that mends it; the doctor reports it.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/home.h"
#include "common/spool.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::kKiv;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;  // the primary group of nobody: it holds another user

class HomeTrustTest : public testing::HomeTest {
 protected:
  fs::path kivery = kivery_dir();
};

TEST_F(HomeTrustTest, EntriesOthersCanChangeAreRefusedByEveryCommand) {
  const bool root = ::geteuid() == 0;
  const fs::path bob = kivery / "bob";
  const fs::path spool = bob / "spool.db";
  const auto set_mode = [](const fs::path& path, mode_t mode) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  };
  const auto give_away = [](const fs::path& path, uid_t uid, gid_t gid) {
    ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
  };
  const struct {
    const char* name;
    std::function<fs::path()> spoil;  // makes one entry untrusted; gives that entry
    std::string remedy;               // "" for an entry that stays trusted
    bool needs_root;
  } cases[] = {
      {"spool writable by others",
       [&] {
         set_mode(spool, 0666);
         return spool;
       },
       "chmod go-w", false},
      {"wal writable by others",
       [&] {
         const fs::path wal = bob / "spool.db-wal";
         testing::write_file(wal, "");
         set_mode(wal, 0666);
         return wal;
       },
       "chmod go-w", false},
      {"perch writable by others",
       [&] {
         set_mode(bob, 0777);
         return bob;
       },
       "chmod go-w", false},
      {"kivery writable by others",
       [&] {
         set_mode(kivery, 0757);
         return kivery;
       },
       "chmod go-w", false},
      {"home writable by others",
       [&] {
         set_mode(home(), 0703);
         return home();
       },
       "chmod go-w", false},
      {"spool of another user",
       [&] {
         give_away(spool, kNobody, kNogroup);
         return spool;
       },
       "chown 0", true},
      {"perch of another user",
       [&] {
         give_away(bob, kNobody, kNogroup);
         return bob;
       },
       "chown 0", true},
      {"perch writable by a shared group",
       [&] {
         give_away(bob, 0, kNogroup);
         set_mode(bob, 0770);
         return bob;
       },
       "chmod g-w", true},
      // Root's group holds root alone: a home made under umask 002 is root's own.
      {"home writable by a private group",
       [&] {
         set_mode(home(), 0775);
         return home();
       },
       "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) {
      std::cout << "skipped \"" << c.name << "\": changing an owner needs root\n";
      continue;
    }
    fs::remove_all(kivery);
    kivery = kivery_dir();
    ASSERT_TRUE(enqueue_message("bob", "carol", "waiting", kivery));
    set_mode(home(), 0700);
    const fs::path spoiled = c.spoil();
    if (c.remedy.empty()) {
      const auto sent = testing::run_command({kKiv, "send", "bob", "hi"});
      EXPECT_EQ(sent.exit_code, 0) << sent.err;
      const auto taken = testing::run_command({kKiv, "inbox", "bob"});
      EXPECT_EQ(taken.exit_code, 0) << taken.err;
      EXPECT_NE(taken.out.find("waiting"), std::string::npos) << taken.out;
      continue;
    }
    // The join is refused before it looks at what it is to watch (a process that has ended).
    const std::string watched = std::to_string(testing::dead_pid());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{kKiv, "send", "bob", "hi"},
          std::vector<std::string>{kKiv, "inbox", "bob"},
          std::vector<std::string>{kKiv, "join", "bob", "--watch", watched}}) {
      SCOPED_TRACE(args[1]);
      const auto r = testing::run_command(args);
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      EXPECT_NE(r.err.find("refusing " + spoiled.string() + ": "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.remedy + " '" + spoiled.string() + "'"), std::string::npos) << r.err;
      EXPECT_EQ(r.out.find("waiting"), std::string::npos) << "read through an untrusted entry";
    }
    EXPECT_FALSE(fs::exists(bob / "info.json")) << "join made a record";
    const auto doctor = testing::run_command({kKiv, "doctor"});
    EXPECT_EQ(doctor.exit_code, 1);
    EXPECT_NE(doctor.out.find("FAIL  qor layout"), std::string::npos) << doctor.out;
    EXPECT_NE(doctor.out.find("refusing " + spoiled.string()), std::string::npos) << doctor.out;
    // Mended as the message says, the waiting message is there for its reader again.
    give_away(spoiled, ::geteuid(), ::getegid());
    set_mode(spoiled, fs::is_directory(spoiled) ? 0700 : 0600);
    const auto mended = testing::run_command({kKiv, "inbox", "bob"});
    EXPECT_EQ(mended.exit_code, 0) << mended.err;
    EXPECT_NE(mended.out.find("waiting"), std::string::npos) << mended.out;
  }
}

TEST_F(HomeTrustTest, ARegistryOthersCanWriteIsRefused) {
  const fs::path registry = kivery / ".registry";
  testing::write_file(registry, "");
  ASSERT_EQ(::chmod(registry.c_str(), 0666), 0);
  // A join that takes the registry would run on: it is given a while to refuse.
  testing::BackgroundProcess join({kKiv, "join", "bob"});
  const auto exit_code = join.wait(std::chrono::seconds(15));
  ASSERT_TRUE(exit_code) << "join runs on a registry others can write";
  EXPECT_EQ(*exit_code, 1) << join.err();
  EXPECT_NE(join.err().find("refusing " + registry.string() +
                            ": other users can write it; mend "
                            "with: chmod go-w '" +
                            registry.string() + "'"),
            std::string::npos)
      << join.err();
  EXPECT_FALSE(fs::exists(kivery / "bob" / "info.json"));
}

}  // namespace
}  // namespace kiv
