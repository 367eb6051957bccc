// The hub's faults: a machine with a network of its own cut off from the hub and healed later, and
// a stream that is full. Real nats-servers, kiv run as a whole program in homes of its own; what
// was said sent or queued arrives once, and nothing else does.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/paths.h"
#include "common/spool.h"
#include "common/text.h"
#include "nats_server.h"
#include "separate_host.h"
#include "support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using Clock = std::chrono::steady_clock;

// How often `needle` occurs in `text`.
std::size_t times(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

std::string body(const std::string& text) {
  return "\"body\":\"" + text + "\"";
}

class HubFaultTest : public HomeTest {
 protected:
  // A home as a machine: its own QOR_HOME and name, and the network it runs in (this host's, or
  // a separate host's).
  struct Machine {
    fs::path home;
    std::string name;
    const SeparateHost* network = nullptr;
  };

  std::vector<std::string> command(const Machine& machine, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), kKiv);
    return machine.network ? machine.network->inside(std::move(arguments)) : arguments;
  }

  CommandResult kiv_on(const Machine& machine, const std::string& hub,
                       std::vector<std::string> arguments) {
    const Settings settings(machine, hub);
    return run_command(command(machine, std::move(arguments)));
  }

  std::unique_ptr<BackgroundProcess> join_on(const Machine& machine, const std::string& hub,
                                             const std::string& id) {
    const Settings settings(machine, hub);
    auto join = std::make_unique<BackgroundProcess>(command(machine, {"join", id}));
    EXPECT_TRUE(await_join_ready(machine.home / "kivery" / id, *join))
        << join->out() << join->err();
    return join;
  }

  std::uint64_t waiting_on(const Machine& machine, const std::string& id) {
    return pending_count(id, machine.home / "kivery").value_or(0);
  }

  // Whether `kiv list` on `machine` shows `id` online through the hub; none when it does not
  // show it.
  std::optional<bool> online(const Machine& machine, const std::string& hub,
                             const std::string& id) {
    const auto list = kiv_on(machine, hub, {"list", "--json"});
    const auto at = list.out.find("{\"id\":\"" + id + "\",");
    if (at == std::string::npos) return std::nullopt;
    const auto state = list.out.find("\"online\":", at);
    if (state == std::string::npos) return std::nullopt;
    return list.out.compare(state + 9, 4, "true") == 0;
  }

  // The environment of kiv on `machine`.
  struct Settings {
    ScopedEnv home, name, hub, insecure;
    Settings(const Machine& machine, const std::string& url)
        : home("QOR_HOME", path_text(machine.home)),
          name("COMPUTERNAME", machine.name),
          hub("KIV_HUB", url),
          // The hub listens on this host's end of the pair, which is not loopback.
          insecure("KIV_HUB_INSECURE", "1") {}
  };
};

TEST_F(HubFaultTest, AMachineCutOffFromTheHubCatchesUpOnceTheLinkHealsAndHoldsItsPerchAgain) {
  // Made first, so that it goes last, after the processes that run in it.
  SeparateHost far_network;
  ASSERT_TRUE(far_network.ready());
  NatsServer server(small_account(), far_network.host_address());
  const std::string hub = server.url();
  const Machine near{home(), "near"};
  const Machine far{outside() / "far", "far", &far_network};

  auto bob = join_on(far, hub, "bob");
  auto alice = join_on(near, hub, "alice");
  const auto send = [&](const Machine& from, const std::string& sender, const std::string& to,
                        const std::string& text) {
    return kiv_on(from, hub, {"send", "--json", "--from", sender, to, text});
  };
  const auto status = [](const std::string& to, const std::string& word) {
    return "{\"target\":\"" + to + "\",\"status\":\"" + word +
           "\",\"queued\":" + (word == "queued" ? "true" : "false") + "}\n";
  };
  EXPECT_EQ(send(near, "carol", "bob", "before").out, status("bob", "sent"));
  EXPECT_EQ(send(far, "bob", "alice", "before").out, status("alice", "sent"));
  // What a send from the far machine that fails costs without a wait for the hub (its start and
  // its end, under a sanitizer or a loaded machine too: the thread sanitizer's exit sleep holds a
  // failing send a second longer than one that succeeds): one to a port of its loopback where
  // nothing listens, refused at once. The bound below is the connect's 2 s past it.
  auto started = Clock::now();
  const auto refused = kiv_on(far, "nats://127.0.0.1:1", {"send", "--from", "bob", "alice", "x"});
  const auto unhindered = Clock::now() - started;
  EXPECT_EQ(refused.exit_code, 1) << refused.err;

  far_network.cut();
  // The far machine's send cannot reach the hub: it says so within its bounds and claims nothing.
  started = Clock::now();
  const auto cut_off = send(far, "bob", "alice", "cut off");
  EXPECT_LT(Clock::now() - started - unhindered, std::chrono::milliseconds(2500));
  EXPECT_EQ(cut_off.exit_code, 1);
  EXPECT_EQ(cut_off.out, "");
  EXPECT_NE(cut_off.err.find("cannot reach the hub " + hub), std::string::npos) << cut_off.err;
  // Here the hub still holds bob's presence, which lasts a minute past its last refresh: the
  // messages for bob are stored in the hub as sent.
  for (const std::string text : {"while cut 1", "while cut 2"}) {
    EXPECT_EQ(send(near, "carol", "bob", text).out, status("bob", "sent")) << text;
  }
  // Once the presence is gone, a message waits in the hub as queued.
  EXPECT_TRUE(eventually(
      [&] {
        if (online(near, hub, "bob") == false) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return false;
      },
      std::chrono::seconds(100)));
  EXPECT_EQ(send(near, "carol", "bob", "while away").out, status("bob", "queued"));

  far_network.heal();
  // The join takes every message from the hub, and holds its perch again, soon: it found its
  // connection dead while the network was away and connects again once it is back, not when
  // TCP's retries, backed off over the minute, next try.
  const auto soon = std::chrono::seconds(15);
  EXPECT_TRUE(eventually([&] { return waiting_on(far, "bob") == 4; }, soon))
      << waiting_on(far, "bob") << "\n"
      << bob->err();
  EXPECT_TRUE(eventually(
      [&] {
        if (online(near, hub, "bob") == true) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        return false;
      },
      soon))
      << bob->err();
  EXPECT_EQ(send(near, "carol", "bob", "after").out, status("bob", "sent"));
  EXPECT_EQ(send(far, "bob", "alice", "after").out, status("alice", "sent"));
  {
    // A join of bob here is refused, naming the machine that holds it.
    const Settings settings(near, hub);
    BackgroundProcess second(command(near, {"join", "bob"}));
    EXPECT_EQ(second.wait(std::chrono::seconds(15)), std::optional<int>(1));
    EXPECT_NE(second.err().find("already joined on the machine far"), std::string::npos)
        << second.err();
  }
  EXPECT_TRUE(eventually([&] { return waiting_on(far, "bob") == 5; }, std::chrono::seconds(30)));
  EXPECT_TRUE(eventually([&] { return waiting_on(near, "alice") == 2; }));

  // Each message said sent or queued is there once; the one that was not is nowhere.
  const auto bobs = kiv_on(far, hub, {"inbox", "--json", "bob"});
  for (const std::string text : {"before", "while cut 1", "while cut 2", "while away", "after"}) {
    EXPECT_EQ(times(bobs.out, body(text)), 1u) << text << "\n" << bobs.out;
  }
  const auto alices = kiv_on(near, hub, {"inbox", "--json", "alice"});
  for (const std::string text : {"before", "after"}) {
    EXPECT_EQ(times(alices.out, body(text)), 1u) << text << "\n" << alices.out;
  }
  EXPECT_EQ(times(alices.out, body("cut off")), 0u) << alices.out;
  const auto list = kiv_on(near, hub, {"list", "--json"});
  EXPECT_NE(list.out.find("{\"id\":\"bob\",\"pending\":0,\"state\":\"remote\",\"online\":true"),
            std::string::npos)
      << list.out;
}

TEST_F(HubFaultTest, AFullStreamRefusesNewMessagesAndDeliversEveryOneQueuedBefore) {
  // The account's JetStream storage is small and kiv's stream fits in it: a few messages fill
  // it, and the server sets no more than that aside.
  NatsServer server(
      "accounts { team: { jetstream: { max_file: 1MB, max_mem: 0 },"
      " users: [ {user: kiv, password: secret} ] } }");
  const std::string hub = server.url();
  const fs::path creds = outside() / "creds";
  write_file(creds, "kiv:secret\n");
  fs::permissions(creds, fs::perms::owner_read | fs::perms::owner_write);
  ScopedEnv creds_env("KIV_HUB_CREDS", creds.string());
  const Machine laptop{home(), "laptop"};
  const Machine desk{outside() / "desk", "desk"};
  {
    // The hub knows bob from a join that has left: what is sent to bob waits in the stream.
    auto join = join_on(laptop, hub, "bob");
    ASSERT_EQ(kiv_on(laptop, hub, {"stop", "bob"}).exit_code, 0);
    ASSERT_TRUE(join->wait(std::chrono::seconds(10)).has_value());
  }
  const std::string filler(32 << 10, 'x');
  // "m<i> ": what each message starts with.
  const auto label = [](int i) {
    std::string text = "m";
    text += std::to_string(i);
    text += ' ';
    return text;
  };
  const auto text = [&](int i) { return label(i) + filler; };
  int queued = 0;
  CommandResult refused;
  for (int i = 0; i < 64; ++i) {
    auto sent = kiv_on(desk, hub, {"send", "--json", "--from", "carol", "bob", text(i)});
    if (sent.exit_code != 0) {
      refused = std::move(sent);
      break;
    }
    EXPECT_EQ(sent.out, "{\"target\":\"bob\",\"status\":\"queued\",\"queued\":true}\n");
    ++queued;
  }
  ASSERT_GE(queued, 4) << refused.err;
  ASSERT_LT(queued, 64) << "the stream never filled";
  // The sender is told, and nothing is claimed sent; so is the next one: no queued message made
  // room for it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1) {
      refused = kiv_on(desk, hub, {"send", "--json", "--from", "carol", "bob", text(99)});
    }
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(
        refused.err.find("the hub " + hub + " refused the message to bob: its stream is full"),
        std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.out.find("\"status\":\"queued\""), std::string::npos) << refused.out;
    EXPECT_EQ(refused.out.find("\"status\":\"sent\""), std::string::npos) << refused.out;
  }
  const auto list = kiv_on(desk, hub, {"list", "--json"});
  EXPECT_NE(list.out.find("{\"id\":\"bob\",\"pending\":" + std::to_string(queued) + ","),
            std::string::npos)
      << list.out;

  // bob's next join, on another machine, takes every one of them, each once.
  auto join = join_on(desk, hub, "bob");
  EXPECT_TRUE(eventually([&] { return waiting_on(desk, "bob") == std::uint64_t(queued); }))
      << waiting_on(desk, "bob") << " of " << queued;
  // Taken, they leave the stream, which takes messages again.
  EXPECT_TRUE(eventually([&] {
    return kiv_on(laptop, hub, {"send", "--json", "--from", "carol", "bob", "room again"}).out ==
           "{\"target\":\"bob\",\"status\":\"sent\",\"queued\":false}\n";
  }));
  EXPECT_TRUE(eventually([&] { return waiting_on(desk, "bob") == std::uint64_t(queued) + 1; }));
  const auto inbox = kiv_on(desk, hub, {"inbox", "--json", "bob"});
  for (int i = 0; i < queued; ++i) {
    EXPECT_EQ(times(inbox.out, "\"body\":\"" + label(i) + "x"), 1u) << i;
  }
  EXPECT_EQ(times(inbox.out, "\"body\":\"" + label(99) + "x"), 0u);
  EXPECT_EQ(times(inbox.out, body("room again")), 1u);
}

}  // namespace
}  // namespace kiv
