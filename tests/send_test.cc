#include "kiv/send.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "common/home.h"
#include "common/perch.h"
#include "common/process.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/tcp.h"
#include "sql_rows.h"
#include "support.h"
#include "tcp_listener.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;
using testing::sql_exec;
using testing::sql_rows;
using testing::write_file;

class SendTest : public testing::HomeTest {
 protected:
  fs::path kivery = kivery_dir();

  fs::path make_perch(const std::string& id) {
    fs::create_directories(kivery / id);
    return kivery / id;
  }
  void register_agent(const std::string& id, const std::string& address, std::uint32_t pid) {
    ASSERT_TRUE(open_registry(kivery));
    sql_exec(kivery / ".registry", ("INSERT INTO agents VALUES ('" + id + "', '" + address + "', " +
                                    std::to_string(pid) + ", 't')")
                                       .c_str());
  }
  Rows spooled(const std::string& id) {
    return sql_rows(kivery / id / "spool.db", "SELECT from_id, body FROM messages ORDER BY id");
  }
};

TEST_F(SendTest, MissingPerchOrIdThatNamesNoPerchIsNoPerchAndWritesNothing) {
  for (const char* id : {"nonexistent-test-perch-xyz", "", ".", "..", "a/b", "a:b", "a\\b"}) {
    for (const char* body : {"hello", "   "}) {
      SCOPED_TRACE(std::string(id) + " / " + body);
      auto r = send_result(id, "test-from", body);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->target, id);
      EXPECT_EQ(r->status, SendStatus::NoPerch);
      EXPECT_FALSE(r->queued);
    }
  }
  EXPECT_TRUE(fs::is_empty(kivery));
  // Nothing beside the kivery either: no registry, no stray perch.
  EXPECT_EQ(std::distance(fs::directory_iterator(home()), fs::directory_iterator()), 1);
}

// A caller that has found the home passes it: that home is used, whatever QOR_HOME says.
TEST_F(SendTest, AHomeGivenIsUsedInsteadOfTheEnvironment) {
  testing::TempDir other;
  fs::create_directories(other.path() / "kivery" / "p");
  auto r = send_result(other.path(), {.target = "p", .sender = "s", .body = "hi"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, SendStatus::Queued);
  EXPECT_EQ(
      sql_rows(other.path() / "kivery" / "p" / "spool.db", "SELECT from_id, body FROM messages"),
      (Rows{{"s", "hi"}}));
  EXPECT_TRUE(fs::is_empty(kivery));
}

TEST_F(SendTest, BodyThatTrimsToNothingIsEmptyMessageAndCreatesNoSpool) {
  make_perch("p");
  // Blanks, tab, line feed, no-break space, ideographic space, line separator.
  for (const char* body : {"   ", "", " \t\n\r\v\f", "\xC2\xA0\xE3\x80\x80\xE2\x80\xA8"}) {
    auto r = send_result("p", "s", body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, SendStatus::EmptyMessage);
    EXPECT_FALSE(r->queued);
  }
  EXPECT_TRUE(fs::is_empty(kivery / "p"));
  EXPECT_FALSE(fs::exists(kivery / ".registry"));
}

// The status follows the live test alone; either way the trimmed body lands in the spool.
TEST_F(SendTest, LivenessDecidesSentOrQueued) {
  testing::ChildProcess alive;
  const std::string live_pid = std::to_string(alive.pid());
  const std::string dead = std::to_string(testing::dead_pid());
  struct Case {
    const char* name;
    bool ready;
    std::optional<std::string> info;
    bool live;
  };
  const Case cases[] = {
      {"no marker, no record", false, std::nullopt, false},
      {"no marker, live pid", false, testing::info_json(live_pid, "listener"), false},
      {"marker, no record", true, std::nullopt, true},
      {"marker, unreadable record", true, std::string("{not json"), true},
      {"marker, live pid", true, testing::info_json(live_pid, "listener"), true},
      {"marker, text pid", true, testing::info_json("\"1234\"", "listener"), true},
      {"marker, dead pid, live parent", true,
       testing::info_json(dead, "live", "\"parent_pid\":" + live_pid), true},
      {"marker, dead pid, dead parent", true,
       testing::info_json(dead, "live", "\"parent_pid\":" + dead), false},
      {"marker, dead pid, no parent", true, testing::info_json(dead, "live"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "p";  // appended: "p" + string gives GCC 12 a false -Wrestrict at -O3
    id += std::to_string(&c - cases);
    const auto perch = make_perch(id);
    if (c.ready) write_file(perch / "ready", "");
    if (c.info) write_file(perch / "info.json", *c.info);

    EXPECT_EQ(target_is_live(id), c.live);
    auto r = send_result(id, "sender", " \t word \n");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, c.live ? SendStatus::Sent : SendStatus::Queued);
    EXPECT_EQ(r->queued, !c.live);
    EXPECT_EQ(spooled(id), (Rows{{"sender", "word"}}));
    EXPECT_TRUE(fs::exists(perch / ".has-messages"));
  }
}

TEST_F(SendTest, RegisteredListenerGetsOneFrameAndTheSpoolStaysUntouched) {
  const struct {
    const char* sender;
    std::string frame_text;
  } cases[] = {{"from-me", "__REPLY_TO__:from-me\nhi there\n"}, {"", "hi there\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sender);
    testing::TcpListener listener;
    const auto perch = make_perch("tcp");
    register_agent("tcp", listener.address(), current_pid());
    auto r = send_result("tcp", c.sender, "\xC2\xA0 hi there\n");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, SendStatus::Queued);  // no ready marker: not live, though delivered
    const auto received = listener.received();
    ASSERT_EQ(received.size(), 1u);
    const auto n = c.frame_text.size();
    EXPECT_EQ(received[0], std::string({'\0', '\0', '\0', static_cast<char>(n)}) + c.frame_text);
    EXPECT_FALSE(fs::exists(perch / "spool.db"));
    ASSERT_TRUE(remove_agent("tcp", kivery));
  }
}

// A frame goes only to the perch's own receiver: the process of its registry row, holding the
// socket that listens at the address, and the process ".join" names where the perch has one.
// Anything else that listens there (here this test's listener) gets a connection that carries
// nothing; the message waits in the spool and the misleading row is forgotten.
TEST_F(SendTest, AListenerThatIsNotTheRegisteredReceiverGetsNoFrame) {
  testing::ChildProcess other;
  const std::string self_identity = process_identity(current_pid()).value_or("");
  ASSERT_FALSE(self_identity.empty());
  struct Case {
    const char* name;
    std::uint32_t pid;                    // the registry row's
    std::optional<std::string> identity;  // of this process in ".join", if any
    bool needs_owner;                     // only a system that tells a socket's holder can see it
    bool delivered;
  };
  const Case cases[] = {
      {"another process registered, no .join", other.pid(), std::nullopt, true, false},
      {"this process registered, .join names another run of it", current_pid(), "another-run",
       false, false},
      {"this process registered and named by .join", current_pid(), self_identity, false, true},
  };
  testing::TcpListener probe;
  const auto address = parse_socket_address(probe.address());
  ASSERT_TRUE(address);
  const bool owner_told = tcp_listener_holder(*address, current_pid()) != ListenerHolder::Unknown;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_owner && !owner_told) {
      std::cout << "not checked here, as this system does not tell a socket's holder: " << c.name
                << '\n';
      continue;
    }
    std::string id = "r";
    id += std::to_string(&c - cases);
    const fs::path dir = make_perch(id);
    if (c.identity) {
      ASSERT_TRUE(write_join_process(dir, {current_pid(), *c.identity, "s"}));
    }
    testing::TcpListener listener;
    register_agent(id, listener.address(), c.pid);
    const auto r = send_result(id, "me", "for the perch only");
    ASSERT_TRUE(r) << r.error();
    const auto received = listener.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].find("for the perch only") != std::string::npos, c.delivered)
        << received[0];
    if (!c.delivered) {
      EXPECT_TRUE(received[0].empty());
    }
    if (c.delivered) {
      EXPECT_FALSE(fs::exists(dir / "spool.db"));
    } else {
      EXPECT_EQ(spooled(id), (Rows{{"me", "for the perch only"}}));
    }
    EXPECT_EQ(lookup_address(id, kivery).has_value(), c.delivered);
  }
}

// The ids travel only to a receiver whose record says it reads them; an older receiver, which
// reads the plain frame, gets exactly that frame's bytes.
TEST_F(SendTest, TheFrameCarriesIdsOnlyToAReceiverThatReadsThem) {
  const std::string question(32, 'c');
  const std::string live_pid = std::to_string(current_pid());
  for (const bool reads_ids : {false, true}) {
    SCOPED_TRACE(reads_ids ? "reads ids" : "older receiver");
    testing::TcpListener listener;
    const auto perch = make_perch("tcp");
    write_file(
        perch / "info.json",
        testing::info_json(live_pid, "listener", reads_ids ? R"("reads_message_ids":true)" : ""));
    write_file(perch / "ready", "");
    register_agent("tcp", listener.address(), current_pid());
    auto r = send_result(home(), {.target = "tcp",
                                  .sender = "bob",
                                  .body = "hi",
                                  .refs = {.message_id = {}, .in_reply_to = question}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, SendStatus::Sent);
    const auto received = listener.received();
    ASSERT_EQ(received.size(), 1u);
    if (!reads_ids) {
      EXPECT_EQ(received[0], std::string("\0\0\0\x14", 4) + "__REPLY_TO__:bob\nhi\n");
    } else {
      const auto parsed = parse_frame(received[0]);
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(parsed->sender, "bob");
      EXPECT_EQ(parsed->body, "hi");
      EXPECT_TRUE(is_message_id(parsed->refs.message_id)) << parsed->refs.message_id;
      EXPECT_EQ(parsed->refs.in_reply_to, question);
    }
    EXPECT_FALSE(fs::exists(perch / "spool.db"));
    ASSERT_TRUE(remove_agent("tcp", kivery));
    fs::remove_all(perch);
  }
}

// A frame that the receiver does not confirm goes to the spool as well: both carry one id, so
// the message is known as one.
TEST_F(SendTest, AFrameNotConfirmedIsSpooledWithTheSameId) {
  const std::uint32_t pid = current_pid();
  const auto perch = make_perch("tcp");
  write_file(perch / "info.json",
             testing::info_json(std::to_string(pid), "listener", R"("reads_message_ids":true)"));
  write_file(perch / "ready", "");
  // Accepts and reads the frame, but holds the connection open until the sender has given up
  // waiting for its close: no confirmation. (A close with a zero linger would do on Linux, but
  // under Wine the sender saw it as an orderly close.)
  std::uint16_t port = 0;
  const std::intptr_t socket = testing::listen_on_loopback(&port);
  ASSERT_NE(socket, -1);
  register_agent("tcp", "127.0.0.1:" + std::to_string(port), pid);
  std::string frame;
  std::atomic<bool> sender_done{false};
  std::thread peer([&] {
    if (!testing::socket_readable(socket, 10000)) return;
    const std::intptr_t client = testing::accept_connection(socket);
    if (client == -1) return;
    frame = testing::read_socket_to_end(client);  // the sender ends its side after the frame
    while (!sender_done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    testing::close_socket(client);
  });
  auto r = send_result("tcp", "bob", "hi");
  sender_done = true;
  peer.join();
  testing::close_socket(socket);
  ASSERT_TRUE(r) << r.error();
  const auto parsed = parse_frame(frame);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(sql_rows(perch / "spool.db",
                     "SELECT m.body, r.message_id FROM messages m JOIN message_refs r ON "
                     "r.row_id = m.id"),
            (Rows{{"hi", parsed->refs.message_id}}));
}

TEST_F(SendTest, UnreachableAddressFallsBackToTheSpoolAndForgetsOnlyDeadAgents) {
  testing::ChildProcess alive;
  const std::string refused = "127.0.0.1:" + std::to_string(testing::refused_port());
  struct Case {
    const char* name;
    std::string address;
    std::uint32_t pid;
    bool row_stays;
  };
  const Case cases[] = {
      {"refused, process gone", refused, testing::dead_pid(), false},
      {"refused, process alive", refused, alive.pid(), true},
      {"host name instead of an IP", "localhost:1", testing::dead_pid(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "u";  // appended: "u" + string gives GCC 12 a false -Wrestrict at -O3
    id += std::to_string(&c - cases);
    make_perch(id);
    register_agent(id, c.address, c.pid);
    auto r = send_result(id, "s", "msg");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, SendStatus::Queued);
    EXPECT_EQ(spooled(id), (Rows{{"s", "msg"}}));
    EXPECT_EQ(lookup_address(id, kivery).has_value(), c.row_stays);
  }
}

// Sender ids and bodies come from outside: what is not UTF-8 reaches the spool and the frame as
// U+FFFD, and a NUL, which text cannot carry whole, is refused before anything is written.
TEST_F(SendTest, TextFromOutsideIsDecodedAndANulIsRefused) {
  const std::string fffd = "\xEF\xBF\xBD";
  make_perch("p");
  auto spooled_reply = send_result("p", "s\xFF", "\xFF\xFE bad\xC3");
  ASSERT_TRUE(spooled_reply) << spooled_reply.error();
  EXPECT_EQ(spooled("p"), (Rows{{"s" + fffd, fffd + fffd + " bad" + fffd}}));

  testing::TcpListener listener;
  make_perch("tcp");
  register_agent("tcp", listener.address(), current_pid());
  ASSERT_TRUE(send_result("tcp", "s\xED\xA0\x80", "b\xC0"));
  const std::string text = "__REPLY_TO__:s" + fffd + fffd + fffd + "\nb" + fffd + "\n";
  const auto received = listener.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], std::string({'\0', '\0', '\0', static_cast<char>(text.size())}) + text);

  const std::string nul("a\0b", 3);
  const struct {
    const char* target;
    std::string sender, body;
  } refused[] = {
      {"p", "s", nul}, {"p", nul, "hi"}, {"missing", "s", nul}, {"p", "s", std::string(1, '\0')}};
  for (const auto& c : refused) {
    SCOPED_TRACE(&c - refused);
    auto r = send_result(c.target, c.sender, c.body);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("NUL"), std::string::npos) << r.error();
  }
  EXPECT_EQ(spooled("p"), (Rows{{"s" + fffd, fffd + fffd + " bad" + fffd}}));
  EXPECT_FALSE(fs::exists(kivery / "missing"));
}

TEST_F(SendTest, MessageThatReachesNeitherPeerNorSpoolIsAnError) {
  const auto perch = make_perch("broken");
  write_file(perch / "ready", "");
  write_file(perch / "spool.db", std::string(4096, 'j'));  // not a database
  auto r = send_result("broken", "s", "lost?");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("file is not a database"), std::string::npos) << r.error();
  EXPECT_FALSE(fs::exists(perch / ".has-messages"));

  // The same broken spool does not matter when the peer takes the message.
  testing::TcpListener listener;
  register_agent("broken", listener.address(), current_pid());
  auto delivered = send_result("broken", "s", "over tcp");
  ASSERT_TRUE(delivered) << delivered.error();
  EXPECT_EQ(delivered->status, SendStatus::Sent);
  EXPECT_EQ(listener.received().size(), 1u);
}

}  // namespace
}  // namespace kiv
