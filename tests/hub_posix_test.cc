// kiv with a hub: real nats-servers on 127.0.0.1, kiv run as a whole program in a home of its own.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/activity.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/spool.h"
#include "common/text.h"
#include "kiv/send.h"
#include "nats_server.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using Clock = std::chrono::steady_clock;

class HubTest : public HomeTest {
 protected:
  // A second home, as a second machine: its own QOR_HOME and machine name.
  struct Machine {
    fs::path home;
    std::string name;
  };
  Machine laptop() const { return {home(), "laptop"}; }
  Machine desk() const { return {outside() / "desk", "desk"}; }

  // Runs kiv on `machine`, with the hub of `server` (or of the URLs `hub`).
  CommandResult kiv_on(const Machine& machine, const NatsServer& server,
                       std::vector<std::string> arguments) {
    return kiv_on(machine, server.url(), std::move(arguments));
  }
  CommandResult kiv_on(const Machine& machine, const std::string& hub_urls,
                       std::vector<std::string> arguments) {
    ScopedEnv home_env("QOR_HOME", path_text(machine.home));
    ScopedEnv name("COMPUTERNAME", machine.name);
    ScopedEnv hub("KIV_HUB", hub_urls);
    arguments.insert(arguments.begin(), kKiv);
    return run_command(arguments);
  }

  // A join of `id` on `machine`, ready.
  std::unique_ptr<BackgroundProcess> join_on(const Machine& machine, const NatsServer& server,
                                             const std::string& id) {
    return join_on(machine, server.url(), id);
  }
  std::unique_ptr<BackgroundProcess> join_on(
      const Machine& machine, const std::string& hub_urls, const std::string& id,
      std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    ScopedEnv home_env("QOR_HOME", path_text(machine.home));
    ScopedEnv name("COMPUTERNAME", machine.name);
    ScopedEnv hub("KIV_HUB", hub_urls);
    auto join = std::make_unique<BackgroundProcess>(std::vector<std::string>{kKiv, "join", id});
    EXPECT_TRUE(await_join_ready(machine.home / "kivery" / id, *join, limit))
        << join->out() << join->err();
    return join;
  }

  // The MCP server on `machine`, over its standard streams: the answers to the tool calls
  // `tools` (no arguments), each the result of its call, in order.
  std::vector<nlohmann::json> mcp_on(const Machine& machine, const std::optional<std::string>& hub,
                                     const std::vector<std::string>& tools) {
    ScopedEnv home_env("QOR_HOME", path_text(machine.home));
    ScopedEnv name("COMPUTERNAME", machine.name);
    ScopedEnv hub_env("KIV_HUB", hub);
    std::string input =
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
        R"("2025-06-18"}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n";
    for (std::size_t i = 0; i < tools.size(); ++i) {
      input += nlohmann::json{{"jsonrpc", "2.0"},
                              {"id", i + 1},
                              {"method", "tools/call"},
                              {"params", {{"name", tools[i]}}}}
                   .dump() +
               "\n";
    }
    const auto run = run_command({kKiv, "mcp", "--id", "alice"}, input);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::vector<nlohmann::json> results(tools.size());
    std::size_t start = 0;
    for (std::size_t end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
      const auto answer = nlohmann::json::parse(run.out.substr(start, end - start), nullptr, false);
      const auto id = answer.is_object() ? answer.value("id", 0u) : 0u;
      if (id >= 1 && id <= tools.size()) results[id - 1] = answer.value("result", nlohmann::json());
    }
    return results;
  }

  // The hub helper of the running join `join`: its child kiv-hub.
  static std::optional<std::uint32_t> helper_of(const BackgroundProcess& join) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const auto pid = parse_decimal(path_text(entry.path().filename()), 1u << 22);
      if (!pid) continue;
      const auto process = process_entry(static_cast<std::uint32_t>(*pid));
      if (process && process->parent == join.pid() && process->name == "kiv-hub") {
        return static_cast<std::uint32_t>(*pid);
      }
    }
    return std::nullopt;
  }

  // How often `text` holds `part`.
  static std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
  }

  std::uint64_t waiting_on(const Machine& machine, const std::string& id) {
    return pending_count(id, machine.home / "kivery").value_or(0);
  }

  // A credentials file of the user's own, readable by nobody else.
  std::string credentials(const std::string& first_line) {
    const fs::path file = outside() / "creds";
    write_file(file, first_line + "\n");
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    return file.string();
  }
};

TEST_F(HubTest, SendListAndDoctorSayWithinTwoSecondsThatTheHubCannotBeReached) {
  // One port where nothing listens, and one whose listener takes connections but never speaks
  // (a hub that hangs): the second may hold a command for the 2 s of a connect and no longer.
  // What the command costs without the wait (its start, under a sanitizer or a loaded machine
  // too) is the time of the first.
  std::uint16_t silent = 0;
  const auto listener = listen_on_loopback(&silent);
  ASSERT_GE(listener, 0);
  std::uint16_t closed = 0;
  close_socket(listen_on_loopback(&closed));
  fs::create_directories(perch("bob"));
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{kKiv, "send", "--from", "alice", "bob", "hi"},
        std::vector<std::string>{kKiv, "list"}, std::vector<std::string>{kKiv, "doctor"}}) {
    std::chrono::steady_clock::duration took[2] = {};
    for (int i = 0; i < 2; ++i) {
      const std::string hub = "nats://127.0.0.1:" + std::to_string(i == 0 ? closed : silent);
      ScopedEnv env("KIV_HUB", hub);
      const auto started = Clock::now();
      const auto run = run_command(command);
      took[i] = Clock::now() - started;
      EXPECT_EQ(run.exit_code, 1) << command[1] << " " << hub << run.err;
      EXPECT_NE((run.out + run.err).find("cannot reach the hub " + hub), std::string::npos)
          << command[1] << ": " << run.out << run.err;
    }
    EXPECT_LT(took[1] - took[0], std::chrono::milliseconds(2500)) << command[1];
  }
  // Nothing was claimed sent, and nothing went quietly into the spool here instead.
  EXPECT_EQ(pending_count("bob", home() / "kivery").value_or(99), 0u);
  close_socket(listener);
}

TEST_F(HubTest, ARefusedCredentialIsAnErrorNamingTheHubNeverAFallBack) {
  NatsServer server("authorization { users: [ {user: alice, password: secret} ] }");
  fs::create_directories(perch("bob"));
  ScopedEnv hub("KIV_HUB", server.url());
  struct Case {
    std::optional<std::string> credentials;
  };
  for (const auto& line :
       {std::optional<std::string>("alice:wrong"), std::optional<std::string>()}) {
    ScopedEnv creds("KIV_HUB_CREDS", line ? std::optional(credentials(*line)) : std::nullopt);
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{kKiv, "send", "--from", "alice", "bob", "hi"},
          std::vector<std::string>{kKiv, "list"}}) {
      const auto run = run_command(command);
      EXPECT_EQ(run.exit_code, 1) << command[1];
      EXPECT_NE(run.err.find("the hub " + server.url() + " refused the credentials"),
                std::string::npos)
          << command[1] << ": " << run.err;
    }
  }
  EXPECT_EQ(pending_count("bob", home() / "kivery").value_or(99), 0u);
  ScopedEnv creds("KIV_HUB_CREDS", credentials("alice:secret"));
  const auto doctor = run_command({kKiv, "doctor"});
  for (const char* row : {"pass  hub ", "pass  hub auth        authenticated as alice",
                          "pass  hub jetstream   JetStream on", "pass  hub clock"}) {
    EXPECT_NE(doctor.out.find(row), std::string::npos) << row << "\n" << doctor.out;
  }
}

TEST_F(HubTest, RefusedSettingsStopEveryCommandThatWouldUseTheHub) {
  ScopedEnv hub("KIV_HUB", "nats://alice:secret@127.0.0.1:4222");
  fs::create_directories(perch("bob"));
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{kKiv, "send", "--from", "alice", "bob", "hi"},
        std::vector<std::string>{kKiv, "list"}}) {
    const auto run = run_command(command);
    EXPECT_EQ(run.exit_code, 1) << command[1];
    EXPECT_NE(run.err.find("carries a user or password"), std::string::npos) << run.err;
  }
  const auto doctor = run_command({kKiv, "doctor"});
  EXPECT_NE(doctor.out.find("FAIL  hub "), std::string::npos) << doctor.out;
  EXPECT_EQ(pending_count("bob", home() / "kivery").value_or(99), 0u);
}

TEST_F(HubTest, PerchesOfTwoMachinesTalkThroughTheHubAndOneIdHasOneJoin) {
  NatsServer server;
  // Ids that NATS names cannot carry as they are go through whole.
  for (const std::string id : {"bob", "dev.team*>", "caf\xc3\xa9 1"}) {
    SCOPED_TRACE(id);
    auto join = join_on(laptop(), server, id);
    auto sent = kiv_on(desk(), server, {"send", "--json", "--from", "carol", id, "hello", "there"});
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_EQ(sent.out, "{\"target\":\"" + id + "\",\"status\":\"sent\",\"queued\":false}\n");
    EXPECT_TRUE(eventually([&] { return waiting_on(laptop(), id) == 1; }));
    // Nothing of it stays on the sender's machine.
    EXPECT_FALSE(fs::exists(desk().home / "kivery" / id));

    const auto list = kiv_on(desk(), server, {"list"});
    EXPECT_NE(list.out.find("remote"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("laptop"), std::string::npos) << list.out;
    // The perches of earlier rounds have perches of their own on the desk by now.
    const auto list_json = kiv_on(desk(), server, {"list", "--json"});
    EXPECT_EQ(list_json.out.find("{\"online\":[{\"id\":\"" + id +
                                 "\",\"pending\":0,\"state\":\"remote\",\"online\":true,"
                                 "\"is_live\":true}],\"offline\":["),
              0u)
        << list_json.out;

    // The other machine cannot join the id while the laptop holds it, and says who does.
    const auto second = kiv_on(desk(), server, {"join", id});
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_NE(
        second.err.find("already joined on the machine laptop, through the hub " + server.url()),
        std::string::npos)
        << second.err;

    // Leaving in order takes the presence at once: the next message waits in the hub, and the
    // join of the other machine takes it.
    ScopedEnv home_env("QOR_HOME", path_text(laptop().home));
    EXPECT_EQ(run_command({kKiv, "stop", id}).exit_code, 0);
    EXPECT_TRUE(join->wait(std::chrono::seconds(10)).has_value());
    const auto queued = kiv_on(desk(), server, {"send", "--json", "--from", "carol", id, "later"});
    EXPECT_EQ(queued.out, "{\"target\":\"" + id + "\",\"status\":\"queued\",\"queued\":true}\n");
    const auto offline = kiv_on(desk(), server, {"list", "--json"});
    EXPECT_EQ(offline.out.find("{\"online\":[],"), 0u) << offline.out;
    EXPECT_NE(offline.out.find("{\"id\":\"" + id +
                               "\",\"pending\":1,\"state\":\"remote\",\"online\":false,"
                               "\"is_live\":false}"),
              std::string::npos)
        << offline.out;
    auto there = join_on(desk(), server, id);
    EXPECT_TRUE(eventually([&] { return waiting_on(desk(), id) == 1; }));
    ScopedEnv desk_env("QOR_HOME", path_text(desk().home));
    EXPECT_EQ(run_command({kKiv, "stop", id}).exit_code, 0);
    EXPECT_TRUE(there->wait(std::chrono::seconds(10)).has_value());
    const auto inbox = run_command({kKiv, "inbox", "--json", id});
    EXPECT_NE(inbox.out.find("\"from\":\"carol\",\"body\":\"later\""), std::string::npos)
        << inbox.out;
    // The laptop's spool still holds the first message, once.
    EXPECT_EQ(waiting_on(laptop(), id), 1u);
  }
}

TEST_F(HubTest, AListAsksTheHubAsOftenOverManyPerchesAsOverFew) {
  NatsServer server;
  // The messages that the connections closed during `command` sent to the server: a command's
  // helper ends its connection with the command, while the joins keep theirs.
  const auto closed = [&] {
    std::map<std::uint64_t, std::uint64_t> sent;  // cid -> messages in
    const auto connz =
        nlohmann::json::parse(server.monitor("/connz?state=closed&limit=100000"), nullptr, false);
    if (connz.is_object() && connz.contains("connections")) {
      for (const auto& c : connz["connections"]) sent[c.value("cid", 0u)] = c.value("in_msgs", 0u);
    }
    return sent;
  };
  const auto requests_of_list = [&](std::size_t perches) {
    const auto before = closed();
    const auto list = kiv_on(desk(), server, {"list", "--json"});
    EXPECT_EQ(list.exit_code, 0) << list.err;
    EXPECT_EQ(count_of(list.out, "\"state\":\"remote\",\"online\":true"), perches) << list.out;
    // The helper ends without closing its connection in order: the server may see it closed a
    // moment after the command has returned.
    std::uint64_t requests = 0;
    EXPECT_TRUE(eventually([&] {
      requests = 0;
      for (const auto& [cid, in] : closed()) {
        if (!before.contains(cid)) requests += in;
      }
      return requests > 0;
    }));
    return requests;
  };
  std::vector<std::unique_ptr<BackgroundProcess>> joins;
  const auto join_more = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      std::string id = "p";  // appended: see the cluster's test
      id += std::to_string(joins.size());
      joins.push_back(join_on(laptop(), server, id));
    }
  };
  join_more(2);
  const auto few = requests_of_list(2);
  join_more(18);
  const auto many = requests_of_list(20);
  // Read in one pass each, presence and directory cost the same for 20 perches as for 2.
  EXPECT_LE(many, few + 2) << "2 perches: " << few << " requests, 20 perches: " << many;
}

TEST_F(HubTest, AnIdleJoinAsksTheHubAlmostNothingAndAMessageStillArrivesAtOnce) {
  NatsServer server;
  auto join = join_on(laptop(), server, "bob");
  // The messages the join's connection (the only one open between commands) sent to the hub.
  const auto sent_by_join = [&]() -> std::optional<std::uint64_t> {
    const auto connz = nlohmann::json::parse(server.monitor("/connz"), nullptr, false);
    if (!connz.is_object() || !connz.contains("connections") || connz["connections"].size() != 1) {
      return std::nullopt;
    }
    return connz["connections"][0].value("in_msgs", std::uint64_t{0});
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // What an idle join costs is measured over a while, which this waits out.
    const auto before = sent_by_join();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const auto after = sent_by_join();
    ASSERT_TRUE(before && after);
    // At most: the last message's acknowledgement and the look for more after it, a pull whose
    // wait ran out, and one refresh of the presence (a join that asked every half second would
    // have asked eight times).
    EXPECT_LE(*after - *before, 4u);
    // A message sent meanwhile is handed to the waiting pull at once, not at its next turn.
    const auto started = Clock::now();
    const auto message = kiv_on(desk(), server, {"send", "--from", "carol", "bob", "now"});
    EXPECT_EQ(message.exit_code, 0) << message.err;
    EXPECT_TRUE(eventually([&] { return waiting_on(laptop(), "bob") == round + 1u; }));
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
  }
}

TEST_F(HubTest, AMessageGoesHereWhenAJoinHereHoldsItsTargetOrTheHubDoesNotKnowIt) {
  NatsServer server;
  // A join here, known to the hub: its messages from this machine go straight to it.
  auto join = join_on(laptop(), server, "bob");
  const auto sent = kiv_on(laptop(), server, {"send", "--json", "--from", "carol", "bob", "hi"});
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_NE(sent.out.find("\"status\":\"sent\""), std::string::npos);
  const auto inbox = kiv_on(laptop(), server, {"inbox", "--json", "bob"});
  EXPECT_NE(inbox.out.find("\"via\":\"tcp\""), std::string::npos) << inbox.out;
  // A perch the hub never saw: here as before, into its spool, or nowhere.
  fs::create_directories(perch("dora"));
  const auto local = kiv_on(laptop(), server, {"send", "--json", "dora", "hi"});
  EXPECT_NE(local.out.find("\"status\":\"queued\""), std::string::npos) << local.out;
  EXPECT_EQ(waiting_on(laptop(), "dora"), 1u);
  const auto nobody = kiv_on(laptop(), server, {"send", "--json", "nobody", "hi"});
  EXPECT_EQ(nobody.exit_code, 1);
  EXPECT_NE(nobody.out.find("\"status\":\"no_perch\""), std::string::npos) << nobody.out;
  // A known perch with an empty message: nothing goes.
  const auto empty = kiv_on(desk(), server, {"send", "--json", "bob", "  "});
  EXPECT_NE(empty.out.find("\"status\":\"empty_message\""), std::string::npos) << empty.out;
}

TEST_F(HubTest, AJoinOutlivesAHubThatRestartsAndASendMeanwhileSaysSoInTime) {
  NatsServer server;
  auto join = join_on(laptop(), server, "bob");
  server.kill();
  const auto started = Clock::now();
  const auto down = kiv_on(desk(), server, {"send", "--from", "carol", "bob", "while down"});
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(2700));
  EXPECT_EQ(down.exit_code, 1);
  EXPECT_NE(down.err.find("cannot reach the hub " + server.url()), std::string::npos) << down.err;
  EXPECT_EQ(down.out, "");
  server.start();
  // The join's connection comes back by itself, and takes what is sent from then on: at once,
  // as its pull that the restarted hub does not know is asked again as soon as it is back.
  const auto back = Clock::now();
  const auto sent = kiv_on(desk(), server, {"send", "--json", "--from", "carol", "bob", "back"});
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_NE(sent.out.find("\"status\":\"sent\""), std::string::npos) << sent.out;
  EXPECT_TRUE(eventually([&] { return waiting_on(laptop(), "bob") == 1; }));
  EXPECT_LT(Clock::now() - back, std::chrono::milliseconds(2500));
  const auto inbox = kiv_on(laptop(), server, {"inbox", "--json", "bob"});
  EXPECT_NE(inbox.out.find("\"body\":\"back\""), std::string::npos) << inbox.out;
  EXPECT_EQ(inbox.out.find("while down"), std::string::npos) << inbox.out;
}

TEST_F(HubTest, AMessageStoredButNotAcknowledgedIsNotStoredAgainWhenTheHubHandsItOverAgain) {
  NatsServer server;
  // The hub knows bob from a join that has left.
  {
    auto join = join_on(laptop(), server, "bob");
    ScopedEnv home_env("QOR_HOME", path_text(laptop().home));
    ASSERT_EQ(run_command({kKiv, "stop", "bob"}).exit_code, 0);
    ASSERT_TRUE(join->wait(std::chrono::seconds(10)).has_value());
  }
  const std::string id = "0123456789abcdef0123456789abcdef";
  // As a join killed after it stored the message and before it acknowledged it leaves it.
  {
    auto spool = open_receiving_spool(perch("bob"));
    ASSERT_TRUE(spool);
    ASSERT_EQ(
        store_received_once(
            *spool, perch("bob"),
            {{.from_id = "carol", .body = "once", .refs = {.message_id = id, .in_reply_to = ""}}})
            .value_or(0),
        1u);
  }
  // Sent twice under one id (a sender that retried): the stream keeps it once.
  {
    ScopedEnv home_env("QOR_HOME", path_text(desk().home));
    ScopedEnv name("COMPUTERNAME", desk().name);
    ScopedEnv hub("KIV_HUB", server.url());
    for (int i = 0; i < 2; ++i) {
      auto sent =
          send_result(desk().home, SendRequest{.target = "bob",
                                               .sender = "carol",
                                               .body = "once",
                                               .refs = {.message_id = id, .in_reply_to = ""}});
      ASSERT_TRUE(sent) << sent.error();
      EXPECT_EQ(sent->status, SendStatus::Queued);
    }
    const auto list = run_command({kKiv, "list", "--json"});
    EXPECT_NE(list.out.find("{\"id\":\"bob\",\"pending\":1,"), std::string::npos) << list.out;
  }
  auto join = join_on(laptop(), server, "bob");
  // The join takes it from the hub (the stream is empty then) and does not store it again.
  EXPECT_TRUE(eventually([&] {
    const auto list = kiv_on(desk(), server, {"list", "--json"});
    return list.out.find("\"pending\":0,\"state\":\"remote\"") != std::string::npos;
  }));
  EXPECT_EQ(waiting_on(laptop(), "bob"), 1u);
}

TEST_F(HubTest, AJoinWhoseHelperDiesStartsItAgainAndTakesWhatWaitedMeanwhile) {
  NatsServer server;
  auto join = join_on(laptop(), server, "bob");
  const auto first = helper_of(*join);
  ASSERT_TRUE(first);
  ASSERT_EQ(::kill(static_cast<pid_t>(*first), SIGKILL), 0);
  // Sent while the helper is gone or coming back: it waits in the hub for the next helper. (One
  // handed to the dead helper's last fetch comes again once its acknowledgement is overdue.)
  const auto away = kiv_on(desk(), server, {"send", "--from", "carol", "bob", "while away"});
  EXPECT_EQ(away.exit_code, 0) << away.err;
  EXPECT_TRUE(
      eventually([&] { return waiting_on(laptop(), "bob") == 1; }, std::chrono::seconds(45)))
      << join->err();
  // Its notes go out through a queue of their own.
  EXPECT_TRUE(eventually([&] {
    const std::string said = join->err();
    return said.find("kiv: the hub helper of perch bob ended by a signal; starting it again\n") !=
               std::string::npos &&
           said.find("the hub helper of perch bob holds it on the hub " + server.url() +
                     " again") != std::string::npos;
  })) << join->err();
  const auto second = helper_of(*join);
  EXPECT_TRUE(second && *second != *first);
  const auto back = kiv_on(desk(), server, {"send", "--from", "carol", "bob", "once back"});
  EXPECT_EQ(back.exit_code, 0) << back.err;
  EXPECT_TRUE(eventually([&] { return join->out().find("once back") != std::string::npos; }))
      << join->out();
  // Each shown once, and each taken once.
  EXPECT_EQ(count_of(join->out(), "while away"), 1u) << join->out();
  EXPECT_EQ(count_of(join->out(), "once back"), 1u) << join->out();
  const auto inbox = kiv_on(laptop(), server, {"inbox", "--json", "bob"});
  EXPECT_EQ(count_of(inbox.out, "\"body\":\"while away\""), 1u) << inbox.out;
  EXPECT_EQ(count_of(inbox.out, "\"body\":\"once back\""), 1u) << inbox.out;
  EXPECT_FALSE(join->wait(std::chrono::milliseconds(0)).has_value());
}

TEST_F(HubTest, AJoinWhoseHelperCannotBeKeptSaysSoAndLeaves) {
  struct Case {
    const char* name;
    bool hub_gone;  // else every new helper is killed once it holds the perch
    const char* said;
  };
  for (const Case& c : {Case{"the hub is gone", true,
                             "kiv: the hub helper of perch bob ended by a signal, and could not "
                             "be started again (5 tries): cannot reach the hub "},
                        Case{"each new helper dies", false,
                             "kiv: the hub helper of perch bob ended by a signal once more, after "
                             "5 starts within a minute: it is not started again"}}) {
    SCOPED_TRACE(c.name);
    NatsServer server;
    auto join = join_on(laptop(), server, "bob");
    // With the hub gone, the helper waits for it, and no helper started next can hold the perch.
    if (c.hub_gone) server.kill();
    const auto first_kill = Clock::now();
    std::vector<std::uint32_t> killed;
    std::optional<int> ended;
    while (!(ended = join->wait(std::chrono::milliseconds(20))) &&
           Clock::now() - first_kill < std::chrono::seconds(40)) {
      if (!killed.empty() &&
          (c.hub_gone || count_of(join->err(), "holds it on the hub") < killed.size())) {
        continue;
      }
      const auto helper = helper_of(*join);
      if (helper && std::find(killed.begin(), killed.end(), *helper) == killed.end()) {
        ASSERT_EQ(::kill(static_cast<pid_t>(*helper), SIGKILL), 0);
        killed.push_back(*helper);
      }
    }
    ASSERT_TRUE(ended.has_value()) << join->err();
    EXPECT_EQ(*ended, 1);
    // The starts were spaced out rather than one after another.
    EXPECT_GE(Clock::now() - first_kill, std::chrono::seconds(7));
    EXPECT_NE(join->err().find(c.said), std::string::npos) << join->err();
    EXPECT_NE(join->err().find("; the join of bob left, as its messages through the hub would "
                               "wait unseen\n"),
              std::string::npos)
        << join->err();
    // It left in order: the perch is not live here any more.
    EXPECT_FALSE(fs::exists(perch("bob") / "ready"));
    ScopedEnv alone("KIV_HUB", std::nullopt);
    const auto list = run_command({kKiv, "list", "--json"});
    EXPECT_NE(list.out.find("{\"online\":[],"), std::string::npos) << list.out;
  }
}

TEST_F(HubTest, WhoShowsWhatASessionOnAnotherMachineDoesAndWhere) {
  NatsServer server;
  fs::create_directories(perch("bob"));
  ASSERT_TRUE(write_activity(perch("bob"), Activity::Busy));
  const auto since = read_activity(perch("bob"))->since;
  auto join = join_on(laptop(), server, "bob");
  const auto who = kiv_on(desk(), server, {"who", "--json"});
  EXPECT_EQ(who.out, "{\"online\":[{\"id\":\"bob\",\"activity\":\"busy\",\"since\":\"" + since +
                         "\"}],\"offline\":[]}\n")
      << who.err;
  const auto table = kiv_on(desk(), server, {"who"});
  EXPECT_NE(table.out.find("MACHINE"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("laptop"), std::string::npos) << table.out;
  // Without a hub the desk knows no bob, and the table has no machine column.
  ScopedEnv home_env("QOR_HOME", path_text(desk().home));
  const auto alone = run_command({kKiv, "who"});
  EXPECT_EQ(alone.out, "No perches.\n");
}

TEST_F(HubTest, TheModelIsToldTheMachineOfEachPerchJoinedElsewhere) {
  NatsServer server;
  auto join = join_on(laptop(), server, "bob");
  fs::create_directories(desk().home / "kivery" / "dora");
  // On the desk, bob is the laptop's: the MCP server's list and who say so in a text before the
  // outcome, whose JSON keeps its fields; the desk's own dora has no machine.
  const auto desk_results = mcp_on(desk(), server.url(), {"list", "who", "whoami"});
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& result = desk_results[i];
    SCOPED_TRACE(result.dump());
    ASSERT_TRUE(result.is_object() && result["content"].size() == 2);
    EXPECT_EQ(result["content"][0]["text"],
              "These perches are joined on other machines, reached through the hub:\n- bob on "
              "laptop");
    EXPECT_EQ(nlohmann::json::parse(result["content"][1]["text"].get<std::string>()),
              result["structuredContent"]);
    const auto& bob = result["structuredContent"]["online"][0];
    EXPECT_EQ(bob["id"], "bob");
    EXPECT_FALSE(bob.contains("machine"));
  }
  const auto& whoami = desk_results[2];
  ASSERT_TRUE(whoami.is_object() && whoami["content"].size() == 2) << whoami.dump();
  EXPECT_EQ(whoami["content"][0]["text"],
            "This perch is on the machine desk; perches on other machines are reached through "
            "the hub " +
                server.url() + ".");
  // On the laptop bob is its own: nothing is said of machines; without a hub, on the desk, no
  // more than on one machine.
  const auto laptop_list = mcp_on(laptop(), server.url(), {"list"});
  EXPECT_EQ(laptop_list[0]["content"].size(), 1u) << laptop_list[0].dump();
  const auto alone = mcp_on(desk(), std::nullopt, {"list", "whoami"});
  for (const auto& result : alone) EXPECT_EQ(result["content"].size(), 1u) << result.dump();

  // The session-start hook tells the model the machine it is on, and that the hub reaches others.
  ScopedEnv home_env("QOR_HOME", path_text(desk().home));
  ScopedEnv name("COMPUTERNAME", desk().name);
  ScopedEnv hub("KIV_HUB", server.url());
  ScopedEnv kiv_id("KIV", "carol");
  ScopedEnv env_file("CLAUDE_ENV_FILE", std::nullopt);
  const auto hook = run_command({kKiv, "hook", "session-start"},
                                R"({"session_id":"5e55-10n","cwd":"/work/p","source":"startup"})");
  EXPECT_EQ(hook.exit_code, 0) << hook.err;
  const auto context = nlohmann::json::parse(hook.out, nullptr, false);
  ASSERT_TRUE(context.is_object()) << hook.out;
  EXPECT_EQ(context["hookSpecificOutput"]["additionalContext"].get<std::string>().rfind(
                "kiv: this agent session is the perch carol on the machine desk; other agent "
                "sessions, on this machine and on others through the hub " +
                    server.url() + ", reach you by that name. Talk to them",
                0),
            0u)
      << hook.out;
  // The join it started holds carol on the hub: the laptop's list names the desk.
  EXPECT_TRUE(await_join_ready(desk().home / "kivery" / "carol", std::nullopt));
  const auto laptop_sees = mcp_on(laptop(), server.url(), {"list"});
  EXPECT_NE(laptop_sees[0]["content"][0]["text"].get<std::string>().find("- carol on desk"),
            std::string::npos)
      << laptop_sees[0].dump();
  EXPECT_EQ(run_command({kKiv, "stop", "carol"}).exit_code, 0);
}

TEST_F(HubTest, ARingAcrossMachinesGetsItsAnswerThroughTheHub) {
  NatsServer server;
  auto join = join_on(laptop(), server, "bob");
  std::unique_ptr<BackgroundProcess> ring;
  {
    ScopedEnv home_env("QOR_HOME", path_text(desk().home));
    ScopedEnv name("COMPUTERNAME", desk().name);
    ScopedEnv hub("KIV_HUB", server.url());
    ring = std::make_unique<BackgroundProcess>(std::vector<std::string>{
        kKiv, "ring", "--json", "--timeout", "30", "--from", "alice", "bob", "green?"});
  }
  // The question reaches bob on the laptop with the id its answer names.
  std::string question;
  ASSERT_TRUE(eventually([&] {
    const auto peek = kiv_on(laptop(), server, {"inbox", "--peek", "--json", "bob"});
    const auto at = peek.out.find("\"message_id\":\"");
    if (at == std::string::npos) return false;
    question = peek.out.substr(at + 14, 32);
    return true;
  })) << ring->err();
  // While the ring waits, the hub knows alice, and its answer goes there.
  const auto answer = kiv_on(
      laptop(), server,
      {"send", "--json", "--from", "bob", "--in-reply-to", question, "alice", "yes, all green"});
  EXPECT_NE(answer.out.find("\"status\":\"sent\""), std::string::npos) << answer.out << answer.err;
  ASSERT_TRUE(ring->wait(std::chrono::seconds(20)).has_value()) << ring->err();
  EXPECT_EQ(ring->out(),
            "{\"target\":\"bob\",\"status\":\"sent_and_replied\",\"reply\":\"yes, all green\"}\n")
      << ring->err();
  // Once the ring has ended, alice is held nowhere: a message to it waits in the hub.
  const auto later = kiv_on(laptop(), server, {"send", "--json", "--from", "bob", "alice", "bye"});
  EXPECT_NE(later.out.find("\"status\":\"queued\""), std::string::npos) << later.out;
}

TEST_F(HubTest, JoinsStartedAtOnceOnAFreshClusterAllHoldTheirPerches) {
  // The first of them make the stream and the buckets, replicated on three nodes, and the others
  // find them there before their streams have leaders: each join waits for its writes to be taken.
  NatsCluster cluster;
  const std::string hub = cluster.urls();
  std::vector<std::pair<Machine, std::string>> perches;
  for (int i = 0; i < 16; ++i) {
    // (Appended, not "p" + ..., which GCC's release build takes for an overlapping copy.)
    std::string id = "p";
    id += std::to_string(i);
    perches.emplace_back(i % 2 ? desk() : laptop(), id);
  }
  std::vector<std::unique_ptr<BackgroundProcess>> joins;
  for (const auto& [machine, id] : perches) {
    ScopedEnv home_env("QOR_HOME", path_text(machine.home));
    ScopedEnv name("COMPUTERNAME", machine.name);
    ScopedEnv hub_env("KIV_HUB", hub);
    joins.push_back(
        std::make_unique<BackgroundProcess>(std::vector<std::string>{kKiv, "join", id}));
  }
  for (std::size_t i = 0; i < perches.size(); ++i) {
    const auto& [machine, id] = perches[i];
    EXPECT_TRUE(await_join_ready(machine.home / "kivery" / id, *joins[i], std::chrono::seconds(40)))
        << id << ": " << joins[i]->out() << joins[i]->err();
  }
  // Each is held on the hub: a message to it from the other machine goes to a join that is there.
  for (const auto& [machine, id] : perches) {
    const auto sender = machine.name == "laptop" ? desk() : laptop();
    const auto sent = kiv_on(sender, hub, {"send", "--json", "--from", "zed", id, "hi"});
    EXPECT_NE(sent.out.find("\"status\":\"sent\""), std::string::npos)
        << id << ": " << sent.out << sent.err;
  }
}

TEST_F(HubTest, SendsKeepGoingThroughAClusterThatLosesItsQuorumForAMoment) {
  NatsCluster cluster;
  const std::string hub = cluster.urls();
  auto join = join_on(laptop(), hub, "bob", std::chrono::seconds(40));
  const auto send = [&](const std::string& body) {
    return kiv_on(desk(), hub, {"send", "--json", "--from", "carol", "bob", body});
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(send("before " + std::to_string(i)).exit_code, 0);
  // Two of three nodes gone: no stream has a leader until one comes back.
  cluster.node(1).kill();
  cluster.node(2).kill();
  std::unique_ptr<BackgroundProcess> during;
  {
    ScopedEnv home_env("QOR_HOME", path_text(desk().home));
    ScopedEnv hub_env("KIV_HUB", hub);
    during = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{kKiv, "send", "--from", "carol", "bob", "during"});
  }
  // It keeps publishing the same message while there is no leader.
  EXPECT_FALSE(during->wait(std::chrono::seconds(2)).has_value()) << during->err();
  cluster.node(1).start();
  const auto ended = during->wait(std::chrono::seconds(20));
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, 0) << during->err();
  cluster.node(2).start();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(send("after " + std::to_string(i)).exit_code, 0);
  // Every message reached bob, each once.
  EXPECT_TRUE(
      eventually([&] { return waiting_on(laptop(), "bob") >= 7; }, std::chrono::seconds(30)));
  const auto inbox = kiv_on(laptop(), hub, {"inbox", "--json", "bob"});
  for (const std::string body :
       {"before 0", "before 1", "before 2", "during", "after 0", "after 1", "after 2"}) {
    const auto first = inbox.out.find("\"body\":\"" + body + "\"");
    EXPECT_NE(first, std::string::npos) << body << "\n" << inbox.out;
    EXPECT_EQ(inbox.out.find("\"body\":\"" + body + "\"", first + 1), std::string::npos) << body;
  }
  EXPECT_EQ(waiting_on(laptop(), "bob"), 0u);
}

}  // namespace
}  // namespace kiv
