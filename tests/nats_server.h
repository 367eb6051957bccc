#pragma once
// A real nats-server for the hub's tests: on 127.0.0.1 (or an address given) at a port it
// picks, with JetStream and a store directory of its own, ended when the object dies. A missing
// nats-server fails the test.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support.h"

namespace kiv::testing {

// A server's users when a test gives it none of its own: every client comes in, without
// credentials, as the one user of an account whose JetStream storage is small. kiv fits its streams
// in what the account allows, so a test's server sets a few MiB of its store aside for them, not
// a stream's whole default size (which a fuller disk cannot give).
std::string small_account();

class NatsServer {
 public:
  // `config`: more of the server's configuration file (users, permissions); `host`: the address
  // it listens on. A configuration with a JetStream block of its own (`own_jetstream` false)
  // names its store.
  explicit NatsServer(std::string config = small_account(), std::string host = "127.0.0.1",
                      bool own_jetstream = true);
  ~NatsServer();
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  std::string url() const { return "nats://" + host_ + ":" + std::to_string(port_); }
  std::string tls_url() const { return "tls://" + host_ + ":" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }
  // What the server's monitoring answers at `path` (for instance "/connz?state=closed"): its
  // JSON text, empty when it gave none.
  std::string monitor(const std::string& path) const;
  // Ends the server hard (SIGKILL), and starts it again on the same port and store.
  void kill();
  void start();

 private:
  TempDir dir_;
  std::string config_;
  std::string host_;
  bool own_jetstream_ = true;
  std::uint16_t port_ = 0;
  std::uint16_t monitor_port_ = 0;
  std::unique_ptr<BackgroundProcess> process_;
};

// Three nats-servers on 127.0.0.1 in one JetStream cluster, each with a store of its own.
class NatsCluster {
 public:
  NatsCluster();
  // The three client URLs, comma-separated, as KIV_HUB takes them.
  std::string urls() const;
  NatsServer& node(int i) { return *nodes_[i]; }

 private:
  std::vector<std::unique_ptr<NatsServer>> nodes_;
};

}  // namespace kiv::testing
