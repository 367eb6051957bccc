// kiv join, inbox and whoami end to end: the kiv program run as real processes against a
// temporary home, a join in the background and real TCP connections to it.

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/perch.h"
#include "common/platform.h"
#include "common/registry.h"
#include "common/spool.h"
#include "sql_rows.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kKiv = std::string(KIV_BINARY_DIR) + "/kiv";

class JoinTest : public testing::HomeTest {
 protected:
  testing::ScopedEnv kiv_{"KIV", std::nullopt};
  testing::ScopedEnv live_{"LIVE", std::nullopt};

  fs::path perch(const std::string& id) const { return home() / "kivery" / id; }

  // Starts `kiv join ID ARGS...` and waits until it is ready.
  std::unique_ptr<testing::BackgroundProcess> join(const std::string& id,
                                                   std::vector<std::string> args = {"--json"}) {
    std::vector<std::string> argv = {kKiv, "join", id};
    argv.insert(argv.end(), args.begin(), args.end());
    auto process = std::make_unique<testing::BackgroundProcess>(argv);
    const bool ready = testing::eventually(
        [&] { return fs::exists(perch(id) / "ready") || process->wait(0ms).has_value(); });
    EXPECT_TRUE(ready && fs::exists(perch(id) / "ready")) << process->err();
    return process;
  }

  testing::CommandResult kiv(std::vector<std::string> args) {
    args.insert(args.begin(), kKiv);
    return testing::run_command(args);
  }

  // The messages `kiv inbox ID --json` takes, as "from:body:via".
  std::vector<std::string> take_inbox(const std::string& id) {
    const auto r = kiv({"inbox", id, "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> found;
    const Json json = Json::parse(r.out, nullptr, false);
    if (!json.is_object() || !json.contains("messages")) {
      ADD_FAILURE() << r.out;
      return found;
    }
    EXPECT_EQ(json["id"], id);
    for (const auto& m : json["messages"]) {
      found.push_back(m["from"].get<std::string>() + ":" + m["body"].get<std::string>() + ":" +
                      m["via"].get<std::string>());
    }
    return found;
  }

  std::optional<SocketAddress> address_of(const std::string& id) {
    const auto text = lookup_address(id, home() / "kivery");
    return text ? parse_socket_address(*text) : std::nullopt;
  }
};

TEST_F(JoinTest, SentOverTcpTheMessageIsShownAndTakenOnce) {
  auto alice = join("alice");
  // The record says who holds the perch; the registry says where.
  const auto info = Json::parse(testing::read_file_or_empty(perch("alice") / "info.json"));
  EXPECT_EQ(info["kiv_id"], "alice");
  EXPECT_EQ(info["pid"], alice->pid());
  EXPECT_EQ(info["state"], "listener");
  EXPECT_EQ(info["parent_pid"], current_pid());  // this test started it
  EXPECT_EQ(info["mode"], "tcp");
  for (const char* key : {"started", "session_id", "cwd"}) EXPECT_TRUE(info[key].is_string());
  EXPECT_EQ(lookup_pid("alice", home() / "kivery"), alice->pid());
  const auto address = address_of("alice");
  ASSERT_TRUE(address);
  EXPECT_EQ(address->ip, "127.0.0.1");

  auto sent = kiv({"send", "--json", "--from", "bob", "alice", "hi\nthere \x1b[31m"});
  EXPECT_EQ(sent.out, "{\"target\":\"alice\",\"status\":\"sent\",\"queued\":false}\n") << sent.err;
  // Durable in the inbox before send returned, so no waiting here.
  auto peeked = kiv({"inbox", "alice", "--peek"});
  EXPECT_EQ(peeked.out.find("From bob at "), 0u) << peeked.out;
  EXPECT_NE(peeked.out.find(" (tcp):\nhi\nthere \\x1b[31m\n"), std::string::npos) << peeked.out;
  EXPECT_TRUE(testing::eventually([&] {
    return alice->out().find("\"body\":\"hi\\nthere") != std::string::npos;
  })) << alice->out();
  EXPECT_EQ(testing::sql_rows(perch("alice") / "spool.db", "SELECT COUNT(*) FROM messages"),
            (std::vector<std::vector<std::string>>{{"0"}}));  // it came over TCP alone

  EXPECT_EQ(take_inbox("alice"), (std::vector<std::string>{"bob:hi\nthere \x1b[31m:tcp"}));
  EXPECT_TRUE(take_inbox("alice").empty());
  EXPECT_EQ(kiv({"inbox", "alice"}).out, "No messages.\n");

  testing::ScopedEnv me("KIV", "alice");
  EXPECT_EQ(kiv({"whoami", "--json"}).out, "{\"kiv_id\":\"alice\",\"is_live\":true}\n");
  EXPECT_EQ(kiv({"whoami"}).out, "alice (live)\n");
  EXPECT_FALSE(alice->wait(0ms)) << alice->err();  // still joined
}

TEST_F(JoinTest, QueuedWhileAwayTheMessageIsTakenFromTheSpoolOnTheNextJoin) {
  auto first = join("alice");
  auto stopped = kiv({"stop", "alice"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_TRUE(first->wait(10s).has_value());

  auto queued = kiv({"send", "--json", "alice", "while", "away"});
  EXPECT_EQ(queued.out, "{\"target\":\"alice\",\"status\":\"queued\",\"queued\":true}\n")
      << queued.err;
  auto second = join("alice");
  // Taken at the start, before ready: in the inbox by now, the spool row delivered.
  EXPECT_EQ(testing::sql_rows(perch("alice") / "spool.db", "SELECT body, delivered FROM messages"),
            (std::vector<std::vector<std::string>>{{"while away", "1"}}));
  EXPECT_TRUE(testing::eventually([&] {
    return second->out().find("\"via\":\"spool\"") != std::string::npos;
  })) << second->out();
  // Queued again while joined: the marker brings it in within moments.
  ASSERT_TRUE(enqueue_message("alice", "carol", "marked", home() / "kivery"));
  EXPECT_TRUE(testing::eventually([&] {
    return !fs::exists(perch("alice") / ".has-messages") &&
           second->out().find("marked") != std::string::npos;
  })) << second->out();
  EXPECT_EQ(take_inbox("alice"),
            (std::vector<std::string>{":while away:spool", "carol:marked:spool"}));
  EXPECT_TRUE(take_inbox("alice").empty());
}

TEST_F(JoinTest, HostileConnectionsAreClosedAndJoinKeepsReceiving) {
  raise_open_file_limit();
  auto alice = join("alice");
  const auto address = address_of("alice");
  ASSERT_TRUE(address);
  const auto connect = [&] {
    auto c = tcp_connect(*address, 5s);
    EXPECT_TRUE(c);
    return c;
  };
  // Whether the peer closed the connection: it became readable, and join never sends a byte.
  const auto closed_by_peer = [](TcpConnection& c, std::chrono::milliseconds wait) {
    return testing::socket_readable(c.handle(), static_cast<int>(wait.count())) &&
           testing::read_socket_to_end(c.handle()).empty();
  };
  using namespace std::string_literals;
  const struct {
    const char* name;
    std::string bytes;
    const char* said;  // on join's standard error
  } bad[] = {
      {"length 0xFFFFFFFF", "\xFF\xFF\xFF\xFF"s, "4294967295 bytes is over the limit"},
      {"not UTF-8", "\0\0\0\x03"s + "\xC3(\n", "not UTF-8"},
      {"empty frame", "\0\0\0\0"s, "the text is empty"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto connection = connect();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(tcp_write_all(*connection, c.bytes));
    EXPECT_TRUE(closed_by_peer(*connection, 5000ms));
    EXPECT_TRUE(testing::eventually([&] { return alice->err().find(c.said) != std::string::npos; }))
        << alice->err();
  }
  {
    auto truncated = connect();
    ASSERT_TRUE(tcp_write_all(*truncated, "\0\0\0\x10"s + "abc"));
  }  // closed by us, 3 of 16 bytes sent
  EXPECT_TRUE(testing::eventually([&] {
    return alice->err().find("ends after 3 of 16") != std::string::npos;
  })) << alice->err();

  // A stalled connection and a thousand idle ones, all open at once: a good frame still gets in.
  auto stalled = connect();
  ASSERT_TRUE(tcp_write_all(*stalled, "\0\0"s));
  std::vector<TcpConnection> crowd;
  for (int i = 0; i < 1000; ++i) {
    auto c = tcp_connect(*address, 5s);
    ASSERT_TRUE(c) << "connection " << i;
    crowd.push_back(std::move(*c));
  }
  auto sent = kiv({"send", "--json", "--from", "bob", "alice", "still here"});
  EXPECT_EQ(sent.out, "{\"target\":\"alice\",\"status\":\"sent\",\"queued\":false}\n") << sent.err;
  EXPECT_EQ(take_inbox("alice"), (std::vector<std::string>{"bob:still here:tcp"}));

  // After 10 s of silence join closes the stalled connection and says why.
  EXPECT_TRUE(closed_by_peer(*stalled, 15000ms));
  EXPECT_NE(alice->err().find("nothing received for 10 s"), std::string::npos) << alice->err();
  crowd.clear();
  EXPECT_FALSE(alice->wait(0ms)) << alice->err();
  EXPECT_EQ(kiv({"send", "--json", "alice", "after"}).out,
            "{\"target\":\"alice\",\"status\":\"sent\",\"queued\":false}\n");
  EXPECT_EQ(take_inbox("alice"), (std::vector<std::string>{":after:tcp"}));
}

// A sender that trickles its frame a byte at a time, each well within the idle limit, is cut off
// once the frame is not whole 30 s after it connected (a small frame gets no more).
TEST_F(JoinTest, AFrameNotWholeInTimeIsClosedHoweverSteadyItsBytes) {
  using namespace std::string_literals;
  auto alice = join("alice");
  const auto address = address_of("alice");
  ASSERT_TRUE(address);
  auto connection = tcp_connect(*address, 5s);
  ASSERT_TRUE(connection);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(tcp_write_all(*connection, "\0\0\0\x64"s));  // 100 bytes to come
  // A byte every 4 s until join closes the connection (it never sends one).
  while (!testing::socket_readable(connection->handle(), 4000)) {
    ASSERT_LT(std::chrono::steady_clock::now() - start, 45s) << "still open";
    (void)tcp_write_all(*connection, "x");
  }
  const auto open_for = std::chrono::steady_clock::now() - start;
  EXPECT_GT(open_for, 29s);
  EXPECT_LT(open_for, 35s);
  EXPECT_TRUE(testing::eventually([&] {
    return alice->err().find("the frame was not whole within 30 s") != std::string::npos;
  })) << alice->err();
}

TEST_F(JoinTest, ListStopAndDoctorTreatJoinedPerchesLikeAnyOther) {
  auto alice = join("alice");
  auto bob = join("bob", {"--state", "hobrane"});
  const auto doctor = Json::parse(kiv({"doctor", "--json"}).out);
  std::map<std::string, std::string> rows;
  for (const auto& check : doctor["checks"]) {
    rows[check["name"].get<std::string>()] =
        check["status"].get<std::string>() + ": " + check["detail"].get<std::string>();
  }
  EXPECT_EQ(rows["qor layout"].rfind("pass: ", 0), 0u) << rows["qor layout"];
  EXPECT_EQ(rows["stale perches"], "pass: 2 active, 0 stale");
  EXPECT_EQ(rows["registry"], "pass: 2 entries, all healthy");
  EXPECT_EQ(rows["spool capacity"], "pass: all spools within limits");
  // The doctor's probes connect and leave without a byte: nothing for join to complain about.
  EXPECT_EQ(alice->err().find("connection from"), std::string::npos) << alice->err();

  EXPECT_EQ(kiv({"list", "--json"}).out,
            "{\"online\":[{\"id\":\"alice\",\"pending\":0,\"state\":\"listener\",\"online\":true,"
            "\"is_live\":false},{\"id\":\"bob\",\"pending\":0,\"state\":\"hobrane\",\"online\":"
            "true,\"is_live\":false}],\"offline\":[]}\n");

  EXPECT_EQ(kiv({"stop", "alice"}).exit_code, 0);
  EXPECT_TRUE(alice->wait(10s).has_value());
  EXPECT_EQ(kiv({"list", "--json", "--online"}).out,
            "{\"online\":[{\"id\":\"bob\",\"pending\":0,\"state\":\"hobrane\",\"online\":true,"
            "\"is_live\":false}],\"offline\":[]}\n");
  EXPECT_FALSE(bob->wait(0ms));
}

TEST_F(JoinTest, AHeldPerchIsRefusedAndNothingChanges) {
  auto alice = join("alice");
  const std::string record = testing::read_file_or_empty(perch("alice") / "info.json");
  const auto address = lookup_address("alice", home() / "kivery");
  auto again = kiv({"join", "alice"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err,
            "kiv: perch alice is already joined by process " + std::to_string(alice->pid()) + "\n");
  EXPECT_EQ(testing::read_file_or_empty(perch("alice") / "info.json"), record);
  EXPECT_EQ(lookup_address("alice", home() / "kivery"), address);
  EXPECT_TRUE(fs::exists(perch("alice") / "ready"));
}

// Started at the same moment, both joins find the perch free: exactly one may go on, and the
// other leaves with the refusal before it has written anything of its own.
TEST_F(JoinTest, OfTwoJoinsStartedAtOnceOneHoldsThePerch) {
  for (int round = 0; round < 3; ++round) {
    const std::string id = "twin" + std::to_string(round);
    fs::create_directories(perch(id));
    testing::BackgroundProcess first({kKiv, "join", id}), second({kKiv, "join", id});
    ASSERT_TRUE(testing::eventually([&] { return first.wait(0ms) || second.wait(0ms); }, 5s))
        << "both joins hold " << id;
    const bool first_left = first.wait(0ms).has_value();
    testing::BackgroundProcess& refused = first_left ? first : second;
    testing::BackgroundProcess& holder = first_left ? second : first;
    EXPECT_EQ(refused.wait(0ms), 1);
    EXPECT_EQ(refused.err(), "kiv: perch " + id + " is already joined by process " +
                                 std::to_string(holder.pid()) + "\n");
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(perch(id) / "ready"); }))
        << holder.err();
    EXPECT_FALSE(holder.wait(0ms)) << holder.err();
    EXPECT_EQ(read_perch_pid(perch(id)), holder.pid());
    EXPECT_EQ(lookup_pid(id, home() / "kivery"), holder.pid());
  }
}

TEST_F(JoinTest, UsageErrorsAndMissingPerches) {
  fs::create_directories(perch("here"));
  testing::write_file(perch("filed") / "inbox", "");
  const struct {
    std::vector<std::string> args;
    int exit_code;
    const char* err;
  } cases[] = {
      {{"join", ".."}, 2, "\"..\" names no perch"},
      {{"join", "a/b"}, 2, "\"a/b\" names no perch"},
      {{"join"}, 2, "join requires an ID or $KIV"},
      {{"join", "x", "--state", "idle"}, 2, "--state"},
      {{"join", "filed"}, 1, "inbox is not a directory\n"},
      {{"inbox"}, 2, "inbox requires an ID or $KIV"},
      {{"inbox", "a:b"}, 2, "\"a:b\" names no perch"},
      {{"inbox", "here", "--wait", "-1"}, 2, "--wait"},
      {{"inbox", "nobody"}, 1, "kiv: no perch named nobody\n"},
      {{"whoami", "extra"}, 2, "extra"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    const auto r = kiv(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(perch("x")));
  EXPECT_FALSE(fs::exists(perch("filed") / "info.json"));
  EXPECT_EQ(kiv({"whoami", "--json"}).out, "{\"kiv_id\":\"\",\"is_live\":false}\n");
  testing::ScopedEnv ghost("KIV", "here");
  EXPECT_EQ(kiv({"whoami"}).out, "here (not live)\n");
  EXPECT_EQ(kiv({"inbox", "--json"}).out, "{\"id\":\"here\",\"messages\":[]}\n");
}

}  // namespace
}  // namespace kiv
