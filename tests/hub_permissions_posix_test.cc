// Who may do what on a hub: a real nats-server run with the team configuration that README gives
// (its users, their permissions, JetStream and TLS, with this test's store and certificates in
// place of README's paths), and kiv run as whole programs for two people on three machines.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/spool.h"
#include "common/text.h"
#include "nats_server.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace testing;

const fs::path kSource = KIV_SOURCE_DIR;
const std::string kIntruder = std::string(KIV_BINARY_DIR) + "/hub_intruder";

// README's hub configuration: the indented block that begins with its first comment line, with
// the paths of a real machine replaced by the test's.
std::string readme_configuration(const fs::path& store, const std::string& more_users) {
  std::istringstream readme(read_file_or_empty(kSource / "README.md"));
  std::string line, text;
  bool in = false;
  while (std::getline(readme, line)) {
    if (!in && line == "    # kiv's hub for a team: nats-server -c /etc/nats/kiv-hub.conf")
      in = true;
    if (!in) continue;
    if (!line.empty() && !line.starts_with("    ")) break;
    text += line.substr(std::min<std::size_t>(line.size(), 4)) + "\n";
  }
  const auto replace = [&](const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from << " is not in README's configuration:\n" << text;
    if (at != std::string::npos) text.replace(at, from.size(), to);
  };
  replace("listen: 0.0.0.0:4222\n", "");  // the test server picks its port on 127.0.0.1
  replace("/var/lib/nats/kiv", store.string());
  replace("/etc/nats/hub.pem", (kSource / "tests/hub_tls/hub.pem").string());
  replace("/etc/nats/hub-key.pem", (kSource / "tests/hub_tls/hub-key.pem").string());
  replace("    ]\n  }\n}\n", more_users + "    ]\n  }\n}\n");
  return text;
}

class HubPermissionsTest : public HomeTest {
 protected:
  // A person's session on a machine: a home of its own, the machine's name, the hub user.
  struct Seat {
    fs::path home;
    std::string machine;
    std::string user;
  };
  Seat ann_on_laptop() const { return {home(), "laptop", "ann"}; }
  Seat ann_on_tower() const { return {outside() / "tower", "tower", "ann"}; }
  Seat ben_on_desk() const { return {outside() / "desk", "desk", "ben"}; }
  // An authenticated user that the configuration grants nothing of kiv's.
  Seat cal_on_desk() const { return {outside() / "cal", "desk", "cal"}; }

  HubPermissionsTest()
      : server_(readme_configuration(store_.path(),
                                     "          {user: cal, password: \"cal's password\", "
                                     "permissions: {publish: {allow: [\"$JS.API.INFO\"]}, "
                                     "subscribe: {allow: [\"_INBOX_cal.>\"]}}}\n"),
                "127.0.0.1", false) {}

  // The environment of `seat`: its home, machine, the hub over TLS and its user's credentials.
  struct SeatEnv {
    SeatEnv(const Seat& seat, const std::string& hub, const fs::path& creds)
        : home("QOR_HOME", path_text(seat.home)),
          machine("COMPUTERNAME", seat.machine),
          hub_url("KIV_HUB", hub),
          ca("KIV_HUB_CA", (kSource / "tests/hub_tls/ca.pem").string()),
          credentials("KIV_HUB_CREDS", creds.string()) {}
    ScopedEnv home, machine, hub_url, ca, credentials;
  };
  std::unique_ptr<SeatEnv> enter(const Seat& seat) {
    const fs::path creds = outside() / (seat.user + ".creds");
    if (!fs::exists(creds)) {
      write_file(creds, seat.user + ":" + seat.user + "'s password\n");
      fs::permissions(creds, fs::perms::owner_read | fs::perms::owner_write);
    }
    return std::make_unique<SeatEnv>(seat, server_.tls_url(), creds);
  }

  CommandResult kiv_as(const Seat& seat, std::vector<std::string> arguments) {
    const auto env = enter(seat);
    arguments.insert(arguments.begin(), kKiv);
    return run_command(arguments);
  }

  std::unique_ptr<BackgroundProcess> start_join(const Seat& seat, const std::string& id) {
    const auto env = enter(seat);
    return std::make_unique<BackgroundProcess>(std::vector<std::string>{kKiv, "join", id});
  }
  std::unique_ptr<BackgroundProcess> join_as(const Seat& seat, const std::string& id) {
    auto join = start_join(seat, id);
    EXPECT_TRUE(await_join_ready(seat.home / "kivery" / id, *join)) << join->out() << join->err();
    return join;
  }
  void leave(const Seat& seat, const std::string& id, BackgroundProcess& join) {
    EXPECT_EQ(kiv_as(seat, {"stop", id}).exit_code, 0);
    EXPECT_TRUE(join.wait(std::chrono::seconds(10)).has_value());
  }

  std::uint64_t waiting_on(const Seat& seat, const std::string& id) {
    return pending_count(id, seat.home / "kivery").value_or(0);
  }
  std::string inbox(const Seat& seat, const std::string& id) {
    return kiv_as(seat, {"inbox", "--json", id}).out;
  }

  // What the hub lets `user` do with the names of `holder`'s perch `id` (hub_intruder.cc).
  std::string intrude(const std::string& user, const std::string& holder, const std::string& id,
                      std::vector<std::string> attempts) {
    std::vector<std::string> command = {
        kIntruder, server_.tls_url(),    (kSource / "tests/hub_tls/ca.pem").string(),
        user,      user + "'s password", holder,
        id};
    command.insert(command.end(), attempts.begin(), attempts.end());
    return run_command(command).out;
  }

  std::string hub_shown() const { return "the hub " + server_.tls_url(); }

  TempDir store_;
  NatsServer server_;
};

TEST_F(HubPermissionsTest, TwoUsersPerchesTalkBothWaysAndEachSenderIsShownAsItsUserHoldsIt) {
  auto ann = join_as(ann_on_laptop(), "ann-review");
  auto ben = join_as(ben_on_desk(), "ben-build");
  const auto to_ann =
      kiv_as(ben_on_desk(), {"send", "--json", "--from", "ben-build", "ann-review", "built"});
  EXPECT_EQ(to_ann.out, "{\"target\":\"ann-review\",\"status\":\"sent\",\"queued\":false}\n")
      << to_ann.err;
  const auto to_ben =
      kiv_as(ann_on_laptop(), {"send", "--json", "--from", "ann-review", "ben-build", "looks ok"});
  EXPECT_EQ(to_ben.out, "{\"target\":\"ben-build\",\"status\":\"sent\",\"queued\":false}\n")
      << to_ben.err;
  // ben sends as perches that ann holds, that ann held last, and that nobody ever held.
  auto notes = join_as(ann_on_laptop(), "ann-notes");
  {
    auto old = join_as(ann_on_laptop(), "ann-old");
    leave(ann_on_laptop(), "ann-old", *old);
  }
  for (const std::string from : {"ann-review", "ann-old", "ben-scratch"}) {
    const auto forged =
        kiv_as(ben_on_desk(), {"send", "--json", "--from", from, "ann-notes", "from " + from});
    EXPECT_EQ(forged.exit_code, 0) << forged.err;
  }
  EXPECT_TRUE(eventually([&] { return waiting_on(ann_on_laptop(), "ann-review") == 1; }));
  EXPECT_TRUE(eventually([&] { return waiting_on(ben_on_desk(), "ben-build") == 1; }));
  EXPECT_TRUE(eventually([&] { return waiting_on(ann_on_laptop(), "ann-notes") == 3; }));
  EXPECT_NE(inbox(ann_on_laptop(), "ann-review").find("\"from\":\"ben-build\",\"body\":\"built\""),
            std::string::npos);
  EXPECT_NE(inbox(ben_on_desk(), "ben-build").find("\"from\":\"ann-review\",\"body\":\"looks ok\""),
            std::string::npos);
  const auto notes_inbox = inbox(ann_on_laptop(), "ann-notes");
  for (const char* shown : {"\"from\":\"ben:ann-review\",\"body\":\"from ann-review\"",
                            "\"from\":\"ben:ann-old\",\"body\":\"from ann-old\"",
                            "\"from\":\"ben-scratch\",\"body\":\"from ben-scratch\""}) {
    EXPECT_NE(notes_inbox.find(shown), std::string::npos) << shown << "\n" << notes_inbox;
  }
  // ann's join says which hub user named which of ann's perches.
  EXPECT_TRUE(eventually([&] {
    return notes->err().find(
               "from the hub user \"ben\" names as its sender the perch ann-review, "
               "which the hub user \"ann\" holds") != std::string::npos;
  })) << notes->err();
}

TEST_F(HubPermissionsTest, AUserWithoutPermissionIsRefusedAndReadsNothingOfAnothersPerch) {
  {
    auto ann = join_as(ann_on_laptop(), "ann-review");
    leave(ann_on_laptop(), "ann-review", *ann);
  }
  ASSERT_EQ(
      kiv_as(ben_on_desk(), {"send", "--from", "ben-build", "ann-review", "secret plan"}).exit_code,
      0);
  // cal is let in, but granted nothing of kiv's: each command is an error that names the hub and
  // the refusal, and nothing is said sent.
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"send", "--from", "cal", "ann-review", "hi"},
        std::vector<std::string>{"join", "ann-review"}, std::vector<std::string>{"list"}}) {
    // Run in the background, so that a join the hub wrongly let hold the perch cannot hang here.
    auto run = [&] {
      const auto env = enter(cal_on_desk());
      std::vector<std::string> argv = {kKiv};
      argv.insert(argv.end(), command.begin(), command.end());
      auto process = std::make_unique<BackgroundProcess>(argv);
      const auto ended = process->wait(std::chrono::seconds(25));
      return CommandResult{ended.value_or(-2), process->out(), process->err()};
    }();
    EXPECT_EQ(run.exit_code, 1) << command[0];
    EXPECT_NE(run.err.find(hub_shown() + " refused"), std::string::npos)
        << command[0] << ": " << run.err;
    EXPECT_NE(run.err.find("Permissions Violation"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("Sent"), std::string::npos) << run.out;
  }
  // ben, with a client of its own, tries every way to what waits for ann's perch, and to write
  // in ann's name: the hub refuses each.
  const std::vector<std::string> attempts = {"peek",  "consume",  "inbox", "ack",
                                             "forge", "presence", "purge"};
  const auto ben = intrude("ben", "ann", "ann-review", attempts);
  for (const auto& attempt : attempts) {
    EXPECT_NE(ben.find(attempt + " refused\n"), std::string::npos) << attempt << "\n" << ben;
  }
  // The same client as ann reads it: the refusals were the permissions'.
  EXPECT_EQ(intrude("ann", "ann", "ann-review", {"consume", "inbox"}),
            "consume ok secret plan\ninbox ok \n");
  // ben's join of the id, while ann is away, holds it for ben but takes none of ann's messages.
  {
    auto taken = join_as(ben_on_desk(), "ann-review");
    EXPECT_EQ(kiv_as(ben_on_desk(), {"inbox", "--json", "ann-review"}).out.find("secret plan"),
              std::string::npos);
    leave(ben_on_desk(), "ann-review", *taken);
  }
  EXPECT_EQ(waiting_on(ben_on_desk(), "ann-review"), 0u);
  auto ann = join_as(ann_on_tower(), "ann-review");
  EXPECT_TRUE(eventually([&] { return waiting_on(ann_on_tower(), "ann-review") == 1; }));
  EXPECT_NE(inbox(ann_on_tower(), "ann-review").find("\"body\":\"secret plan\""),
            std::string::npos);
}

TEST_F(HubPermissionsTest, APerchTakenOnAnotherMachineOfItsUserGetsWhatWaitedForIt) {
  auto ann = join_as(ann_on_laptop(), "ann-review");
  // Held by ann on the laptop: neither ben nor ann's other machine can join it meanwhile.
  for (const auto& seat : {ben_on_desk(), ann_on_tower()}) {
    const auto second = kiv_as(seat, {"join", "ann-review"});
    EXPECT_EQ(second.exit_code, 1) << seat.user;
    EXPECT_NE(second.err.find("already joined on the machine laptop, through " + hub_shown()),
              std::string::npos)
        << second.err;
  }
  leave(ann_on_laptop(), "ann-review", *ann);
  // Leaving in order removed the perch's consumer; what is sent now waits in ann's stream.
  // The doctor's clock entry is one of ann's own too.
  const auto doctor = kiv_as(ann_on_laptop(), {"doctor"});
  EXPECT_NE(doctor.out.find(" 0 consumers"), std::string::npos) << doctor.out;
  EXPECT_NE(doctor.out.find("pass  hub clock"), std::string::npos) << doctor.out;
  for (const std::string body : {"first", "second"}) {
    const auto sent =
        kiv_as(ben_on_desk(), {"send", "--json", "--from", "ben-build", "ann-review", body});
    EXPECT_EQ(sent.out, "{\"target\":\"ann-review\",\"status\":\"queued\",\"queued\":true}\n")
        << sent.err;
  }
  EXPECT_NE(kiv_as(ben_on_desk(), {"list", "--json"})
                .out.find("{\"id\":\"ann-review\",\"pending\":2,\"state\":\"remote\""),
            std::string::npos);
  auto tower = join_as(ann_on_tower(), "ann-review");
  EXPECT_TRUE(eventually([&] { return waiting_on(ann_on_tower(), "ann-review") == 2; }));
  const auto taken = inbox(ann_on_tower(), "ann-review");
  EXPECT_NE(taken.find("\"body\":\"first\""), std::string::npos) << taken;
  EXPECT_NE(taken.find("\"body\":\"second\""), std::string::npos) << taken;
}

TEST_F(HubPermissionsTest, TwoUsersJoiningOneIdAtOnceLeaveItHeldByOne) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::string id = "shared-" + std::to_string(round);
    auto ann = start_join(ann_on_laptop(), id);
    auto ben = start_join(ben_on_desk(), id);
    // Each either holds the id or has ended, refused.
    std::optional<int> ann_end, ben_end;
    bool ann_ready = false, ben_ready = false;
    ASSERT_TRUE(eventually([&] {
      if (!ann_end) ann_end = ann->wait(std::chrono::milliseconds(0));
      if (!ben_end) ben_end = ben->wait(std::chrono::milliseconds(0));
      ann_ready = !ann_end && await_join_ready(ann_on_laptop().home / "kivery" / id, *ann,
                                               std::chrono::milliseconds(50));
      ben_ready = !ben_end && await_join_ready(ben_on_desk().home / "kivery" / id, *ben,
                                               std::chrono::milliseconds(50));
      return (ann_ready || ann_end) && (ben_ready || ben_end);
    })) << ann->err()
        << ben->err();
    EXPECT_NE(ann_ready, ben_ready) << ann->err() << ben->err();
    auto& refused = ann_ready ? *ben : *ann;
    EXPECT_EQ(refused.wait(std::chrono::seconds(5)), 1);
    EXPECT_NE(refused.err().find("is already joined on the machine " +
                                 std::string(ann_ready ? "laptop" : "desk")),
              std::string::npos)
        << refused.err();
    // The hub agrees: the holder's machine, and a message reaches the holder.
    const auto list = kiv_as(ann_on_tower(), {"list", "--json"});
    EXPECT_NE(list.out.find("{\"id\":\"" + id +
                            "\",\"pending\":0,\"state\":\"remote\",\"online\":"
                            "true"),
              std::string::npos)
        << list.out;
    const auto holder = ann_ready ? ann_on_laptop() : ben_on_desk();
    EXPECT_EQ(kiv_as(ann_on_tower(), {"send", "--json", "--from", "ann-tower", id, "who?"}).out,
              "{\"target\":\"" + id + "\",\"status\":\"sent\",\"queued\":false}\n");
    EXPECT_TRUE(eventually([&] { return waiting_on(holder, id) == 1; }));
    leave(holder, id, ann_ready ? *ann : *ben);
  }
}

}  // namespace
}  // namespace kiv
