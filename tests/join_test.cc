// kiv join, inbox and whoami end to end: the kiv program run as real processes against a
// temporary home, a join in the background and real TCP connections to it.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/perch.h"
#include "common/process.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/tcp.h"
#include "sql_rows.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

using testing::kKiv;

class JoinTest : public testing::HomeTest {
 protected:
  testing::ScopedEnv kiv_{"KIV", std::nullopt};
  testing::ScopedEnv live_{"LIVE", std::nullopt};

  // Starts `kiv join ID ARGS...` and waits until it is ready.
  std::unique_ptr<testing::BackgroundProcess> join(
      const std::string& id, std::vector<std::string> args = {"--json"},
      testing::OutputTo output = testing::OutputTo::File) {
    std::vector<std::string> argv = {kKiv, "join", id};
    argv.insert(argv.end(), args.begin(), args.end());
    auto process = std::make_unique<testing::BackgroundProcess>(argv, output);
    EXPECT_TRUE(testing::await_join_ready(perch(id), *process)) << process->err();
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
  EXPECT_EQ(peeked.out.find("From bob (message "), 0u) << peeked.out;
  EXPECT_NE(peeked.out.find(" (tcp):\nhi\nthere \\x1b[31m\n"), std::string::npos) << peeked.out;
  EXPECT_TRUE(testing::eventually([&] {
    return alice->out().find("\"body\":\"hi\\nthere") != std::string::npos;
  })) << alice->out();
  // Kept in the spool as one row that came over TCP alone (send did not queue it as well).
  const auto arrived = [&] {
    return testing::sql_rows(perch("alice") / "spool.db",
                             "SELECT m.from_id, m.body, a.via FROM messages m "
                             "LEFT JOIN arrivals a ON a.message_id = m.id");
  };
  EXPECT_EQ(arrived(),
            (std::vector<std::vector<std::string>>{{"bob", "hi\nthere \x1b[31m", "tcp"}}));

  EXPECT_EQ(take_inbox("alice"), (std::vector<std::string>{"bob:hi\nthere \x1b[31m:tcp"}));
  EXPECT_TRUE(take_inbox("alice").empty());
  EXPECT_TRUE(arrived().empty());  // taken rows leave the spool
  EXPECT_EQ(kiv({"inbox", "alice"}).out, "No messages.\n");

  testing::ScopedEnv me("KIV", "alice");
  EXPECT_EQ(kiv({"whoami", "--json"}).out, "{\"kiv_id\":\"alice\",\"is_live\":true}\n");
  EXPECT_EQ(kiv({"whoami"}).out, "alice (live)\n");
  EXPECT_FALSE(alice->wait(0ms)) << alice->err();  // still joined
}

TEST_F(JoinTest, QueuedWhileAwayTheMessageIsShownByTheNextJoinAndWaitsForTheInbox) {
  auto first = join("alice");
  auto stopped = kiv({"stop", "alice"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_TRUE(first->wait(10s).has_value());

  auto queued = kiv({"send", "--json", "alice", "while", "away"});
  EXPECT_EQ(queued.out, "{\"target\":\"alice\",\"status\":\"queued\",\"queued\":true}\n")
      << queued.err;
  auto second = join("alice");
  // Shown at the start (its output is written by a thread of its own, so it may reach the file
  // a moment after ready), and left in the spool for the inbox.
  EXPECT_TRUE(testing::eventually([&] {
    return second->out().find("\"via\":\"spool\"") != std::string::npos;
  })) << second->out();
  EXPECT_EQ(testing::sql_rows(perch("alice") / "spool.db", "SELECT body, delivered FROM messages"),
            (std::vector<std::vector<std::string>>{{"while away", "0"}}));
  // Queued again while joined: the marker has it shown within moments.
  ASSERT_TRUE(enqueue_message("alice", "carol", "marked", home() / "kivery"));
  EXPECT_TRUE(testing::eventually([&] {
    return second->out().find("marked") != std::string::npos;
  })) << second->out();
  EXPECT_EQ(take_inbox("alice"),
            (std::vector<std::string>{":while away:spool", "carol:marked:spool"}));
  EXPECT_TRUE(take_inbox("alice").empty());
}

// Stop asks a join to leave, and it leaves in order: its row goes with it. A join whose row cannot
// be removed (here the registry became a directory meanwhile) says so, rather than that it left.
TEST_F(JoinTest, StoppedAJoinLeavesInOrderAndSaysSoWhenItsRowStays) {
  const fs::path registry = home() / "kivery" / ".registry";
  for (const bool row_can_go : {true, false}) {
    SCOPED_TRACE(row_can_go ? "registry in place" : "registry replaced by a directory");
    auto alice = join("alice", {});
    ASSERT_TRUE(address_of("alice").has_value());
    if (!row_can_go) {
      for (const char* suffix : {"", "-wal", "-shm"}) {
        std::error_code ec;
        fs::remove(registry.string() + suffix, ec);
      }
      fs::create_directories(registry);
    }
    const auto stopped = kiv({"stop", "alice"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    const auto left = alice->wait(10s);
    ASSERT_TRUE(left.has_value());
    if (row_can_go) {
      EXPECT_EQ(*left, 0) << alice->err();
      EXPECT_NE(alice->err().find("Left alice."), std::string::npos) << alice->err();
      EXPECT_FALSE(address_of("alice").has_value());
    } else {
      EXPECT_EQ(*left, 1);
      EXPECT_EQ(alice->err().find("Left alice."), std::string::npos) << alice->err();
      EXPECT_NE(alice->err().find("registry row could not be removed"), std::string::npos)
          << alice->err();
    }
  }
}

// What a join took is kept where stop leaves it: stopping the perch loses no message that send
// reported as sent.
TEST_F(JoinTest, MessagesSentToAJoinOutliveItsStop) {
  auto alice = join("alice");
  for (const char* body : {"one", "two", "three"}) {
    EXPECT_EQ(kiv({"send", "--from", "bob", "alice", body}).out, "Sent to alice.\n");
  }
  EXPECT_EQ(kiv({"stop", "alice"}).exit_code, 0);
  EXPECT_TRUE(alice->wait(10s).has_value());
  EXPECT_EQ(take_inbox("alice"),
            (std::vector<std::string>{"bob:one:tcp", "bob:two:tcp", "bob:three:tcp"}));
  // A perch that join holds is never in the state stop removes whole.
  auto working = kiv({"join", "--state", "working", "carol"});
  EXPECT_EQ(working.exit_code, 2) << working.err;
  EXPECT_FALSE(fs::exists(perch("carol")));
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
      {"length 0xFFFFFFFF", "\xFF\xFF\xFF\xFF"s, "2147483647 bytes is over the limit"},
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
    // 3 of 16 bytes, and the sending side ended. The socket stays open meanwhile: once closed,
    // no process owns it, and join would refuse it unread.
    auto truncated = connect();
    ASSERT_TRUE(tcp_write_all(*truncated, "\0\0\0\x10"s + "abc"));
    ASSERT_TRUE(tcp_shutdown_send(*truncated));
    EXPECT_TRUE(testing::eventually([&] {
      return alice->err().find("ends after 3 of 16") != std::string::npos;
    })) << alice->err();
  }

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

  // After 10 s of silence join closes the stalled connection and says why (its standard error
  // is written by a thread of its own, a moment after the close).
  EXPECT_TRUE(closed_by_peer(*stalled, 15000ms));
  EXPECT_TRUE(testing::eventually([&] {
    return alice->err().find("nothing received for 10 s") != std::string::npos;
  })) << alice->err();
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

// A system that names no socket's owner (Wine names none, not even of a process's own sockets)
// leaves join unable to tell another user's connections from its own: it says so once and takes
// them all. A system that names owners is not mentioned.
TEST_F(JoinTest, WhereNoOwnersAreNamedJoinSaysSoOnceAndTakesEveryFrame) {
  std::uint16_t port = 0;
  const std::intptr_t listener = testing::listen_on_loopback(&port);
  ASSERT_NE(listener, -1);
  const SocketOwner owner =
      tcp_socket_owner(SocketAddress{"127.0.0.1", port}, SocketAddress{"0.0.0.0", 0});
  testing::close_socket(listener);
  EXPECT_TRUE(owner == SocketOwner::ThisUser || owner == SocketOwner::Unknown)
      << static_cast<int>(owner);

  auto alice = join("alice");
  for (const char* body : {"one", "two"}) {
    EXPECT_EQ(kiv({"send", "alice", body}).out, "Sent to alice.\n");
  }
  EXPECT_EQ(take_inbox("alice"), (std::vector<std::string>{":one:tcp", ":two:tcp"}));
  std::size_t warnings = 0;
  const std::string err = alice->err();
  for (std::size_t at = 0; (at = err.find("cannot be told apart", at)) != std::string::npos; ++at) {
    ++warnings;
  }
  EXPECT_EQ(warnings, owner == SocketOwner::ThisUser ? 0u : 1u) << err;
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
    ASSERT_TRUE(testing::await_join_ready(perch(id), holder)) << holder.err();
    EXPECT_FALSE(holder.wait(0ms)) << holder.err();
    EXPECT_EQ(read_perch_pid(perch(id)), holder.pid());
    EXPECT_EQ(lookup_pid(id, home() / "kivery"), holder.pid());
  }
}

// What join reports as "kiv: N messages not shown" on its standard error; none when it does not.
// Read by hand: GCC 12's <regex> under the sanitizers trips its own uninitialised warnings.
std::optional<std::size_t> not_shown(const std::string& err) {
  for (const std::string tail :
       {" message not shown; kiv inbox has them\n", " messages not shown; kiv inbox has them\n"}) {
    const auto end = err.find(tail);
    if (end == std::string::npos) continue;
    const auto start = err.rfind("kiv: ", end);
    if (start == std::string::npos) continue;
    const std::string digits = err.substr(start + 5, end - start - 5);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    return std::stoul(digits);
  }
  return std::nullopt;
}

// A reader that takes nothing: the pipe and join's queue fill, and still every send is taken at
// once and stored; the display skips what does not fit and says so once the reader catches up.
TEST_F(JoinTest, AnUnreadOutputNeverHoldsUpReceiving) {
  auto alice = join("alice", {"--json"}, testing::OutputTo::Pipe);
  const auto address = address_of("alice");
  ASSERT_TRUE(address);
  constexpr int kSends = 200;
  // Lines this long overflow the pipe and the queue well before the last send.
  const std::string filler(8 * 1024, '.');
  // Sent as kiv send does, without a process start each (slow under Wine): join confirms a frame
  // by closing the connection in order. One that waited for the display would not in time.
  for (int i = 0; i + 1 < kSends; ++i) {
    auto connection = tcp_connect(*address, 3s);
    ASSERT_TRUE(connection) << "send " << i;
    ASSERT_TRUE(write_message(*connection, "bob", std::to_string(i) + filler)) << "send " << i;
    ASSERT_TRUE(tcp_await_orderly_close(*connection, 3s)) << "send " << i << ": " << alice->err();
  }
  // And the last by kiv send itself, which would wait 5 s and leave it in the spool as well.
  const auto sent_at = std::chrono::steady_clock::now();
  const auto sent =
      kiv({"send", "--json", "--from", "bob", "alice", std::to_string(kSends - 1) + filler});
  EXPECT_EQ(sent.out, "{\"target\":\"alice\",\"status\":\"sent\",\"queued\":false}\n") << sent.err;
  EXPECT_LT(std::chrono::steady_clock::now() - sent_at, 4s);
  // Nothing has drained yet, so nothing is reported yet.
  EXPECT_FALSE(not_shown(alice->err())) << alice->err();

  std::string shown;
  ASSERT_TRUE(testing::eventually([&] {
    shown += alice->read_output(50ms);
    return not_shown(alice->err()).has_value();
  })) << alice->err();
  for (std::string more; !(more = alice->read_output(500ms)).empty();) shown += more;
  // The lines shown are the first ones, in order, and the count covers the rest.
  std::size_t lines = 0;
  for (std::size_t start = 0, end; (end = shown.find('\n', start)) != std::string::npos;
       start = end + 1, ++lines) {
    const Json json = Json::parse(shown.substr(start, end - start), nullptr, false);
    ASSERT_TRUE(json.is_object()) << shown.substr(start, 200);
    EXPECT_EQ(json["body"], std::to_string(lines) + filler) << "line " << lines;
  }
  const std::size_t skipped = *not_shown(alice->err());
  EXPECT_GT(skipped, 0u);
  EXPECT_EQ(lines + skipped, static_cast<std::size_t>(kSends)) << alice->err();

  std::vector<std::string> expected;
  for (int i = 0; i < kSends; ++i) expected.push_back("bob:" + std::to_string(i) + filler + ":tcp");
  EXPECT_EQ(take_inbox("alice"), expected);
  EXPECT_FALSE(alice->wait(0ms)) << alice->err();
}

// Standard output gone for good: join leaves as on a termination signal, and the message that
// found the output closed is kept.
TEST_F(JoinTest, AClosedOutputMakesJoinLeaveInOrder) {
  const struct {
    const char* name;
    testing::OutputTo output;
    bool queued_before;  // the message waits in the spool, so join meets the closed output
                         // before it is up
  } cases[] = {
      {"closed while joined", testing::OutputTo::Pipe, false},
      {"closed from the start", testing::OutputTo::ClosedPipe, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.queued_before) {
      const auto queued = kiv({"send", "--json", "--from", "bob", "alice", "kept"});
      ASSERT_EQ(queued.out, "{\"target\":\"alice\",\"status\":\"queued\",\"queued\":true}\n")
          << queued.err;
    }
    testing::BackgroundProcess alice({kKiv, "join", "alice"}, c.output);
    if (!c.queued_before) {
      ASSERT_TRUE(testing::await_join_ready(perch("alice"), alice)) << alice.err();
      alice.close_output();
      const auto sent = kiv({"send", "--json", "--from", "bob", "alice", "kept"});
      EXPECT_EQ(sent.out, "{\"target\":\"alice\",\"status\":\"sent\",\"queued\":false}\n")
          << sent.err;
    }
    EXPECT_EQ(alice.wait(10s), 0) << alice.err();
    EXPECT_NE(alice.err().find("kiv: standard output is closed; leaving\n"), std::string::npos)
        << alice.err();
    EXPECT_NE(alice.err().find("Left alice.\n"), std::string::npos) << alice.err();
    EXPECT_FALSE(fs::exists(perch("alice") / "ready"));
    EXPECT_FALSE(lookup_address("alice", home() / "kivery"));
    const auto taken = take_inbox("alice");
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].rfind("bob:kept:", 0), 0u) << taken[0];
  }
}

// A step of the wall clock moves a join's start, read on that clock, away from its record's
// modification time; here the record's time moves instead, an hour either way. Judged by the
// identity join writes beside its record, the join is what it was: online, live, holding its
// perch, not stale, and stop ends it.
TEST_F(JoinTest, AJoinStaysLiveWhicheverWayTheClockSteps) {
  for (const auto shift : {-1h, 1h}) {
    SCOPED_TRACE(shift.count());
    auto alice = join("alice");
    const fs::path record = perch("alice") / "info.json";
    const auto process = read_join_process(perch("alice"));
    ASSERT_TRUE(process);
    EXPECT_EQ(process->pid, alice->pid());
    EXPECT_EQ(process->identity, process_identity(alice->pid()));
    EXPECT_EQ(process->session_id,
              Json::parse(testing::read_file_or_empty(record))["session_id"].get<std::string>());
    fs::last_write_time(record, fs::file_time_type::clock::now() + shift);

    EXPECT_EQ(kiv({"list", "--json", "--online"}).out,
              "{\"online\":[{\"id\":\"alice\",\"pending\":0,\"state\":\"listener\",\"online\":"
              "true,\"is_live\":false}],\"offline\":[]}\n");
    {
      testing::ScopedEnv me("KIV", "alice");
      EXPECT_EQ(kiv({"whoami", "--json"}).out, "{\"kiv_id\":\"alice\",\"is_live\":true}\n");
    }
    const auto doctor = Json::parse(kiv({"doctor", "--json", "--fix"}).out);
    for (const auto& check : doctor["checks"]) {
      if (check["name"] == "stale perches") {
        EXPECT_EQ(check["detail"], "1 active, 0 stale");
      }
      EXPECT_NE(check["name"], "perch:alice") << check["detail"];
    }
    EXPECT_TRUE(fs::exists(perch("alice") / "ready"));
    EXPECT_EQ(kiv({"join", "alice"}).err, "kiv: perch alice is already joined by process " +
                                              std::to_string(alice->pid()) + "\n");

    EXPECT_EQ(kiv({"stop", "alice"}).out, "Stopped alice.\n");
    EXPECT_TRUE(alice->wait(10s).has_value()) << "stop left the join running";
  }
}

// A join that fails once it has begun to make things takes them away again: a perch directory
// it made, its record and ".join" (an earlier record comes back as it was, time included), its
// registry row. A message that reached the perch meanwhile stays.
TEST_F(JoinTest, AJoinThatFailsToStartLeavesNothingItMade) {
  const fs::path kivery = home() / "kivery";
  // Registering fails: the registry is a directory.
  fs::create_directories(kivery / ".registry");
  auto failed = kiv({"join", "alice"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_NE(failed.err.find("cannot register 127.0.0.1:"), std::string::npos) << failed.err;
  EXPECT_FALSE(fs::exists(perch("alice")));

  // A perch left by an earlier session keeps what it had, exactly.
  const std::string earlier = testing::info_json("1", "live");
  const std::string earlier_process = R"({"pid":1,"identity":"x","session_id":"s"})";
  testing::write_file(perch("bob") / "info.json", earlier);
  testing::write_file(perch("bob") / ".join", earlier_process);
  fs::last_write_time(perch("bob") / "info.json", fs::file_time_type::clock::now() - 1h);
  // As stored: on Windows the time is set in whole seconds.
  const auto written = fs::last_write_time(perch("bob") / "info.json");
  failed = kiv({"join", "bob"});
  EXPECT_NE(failed.err.find("cannot register"), std::string::npos) << failed.err;
  EXPECT_EQ(testing::read_file_or_empty(perch("bob") / "info.json"), earlier);
  EXPECT_EQ(fs::last_write_time(perch("bob") / "info.json"), written);
  EXPECT_EQ(testing::read_file_or_empty(perch("bob") / ".join"), earlier_process);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(perch("bob"))) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".join", "info.json"}));
  fs::remove(kivery / ".registry");

  // The ready marker cannot be written (a directory with a file in it is there), after the
  // spool's waiting message was taken into the inbox: the message stays, the rest goes.
  testing::write_file(perch("carol") / "ready" / "x", "");
  ASSERT_TRUE(enqueue_message("carol", "dave", "waiting", kivery));
  failed = kiv({"join", "carol"});
  EXPECT_EQ(failed.exit_code, 1);
  // The path's separator differs on Windows.
  EXPECT_NE(failed.err.find("cannot write "), std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find("ready: "), std::string::npos) << failed.err;
  EXPECT_FALSE(fs::exists(perch("carol") / "info.json"));
  EXPECT_FALSE(fs::exists(perch("carol") / ".join"));
  EXPECT_FALSE(lookup_address("carol", kivery));
  EXPECT_EQ(take_inbox("carol"), (std::vector<std::string>{"dave:waiting:spool"}));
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
