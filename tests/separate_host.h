#pragma once
// A second host for the hub's tests: a network namespace of its own, linked to this host by a
// veth pair, whose traffic to and from this host nftables rules inside it can drop (a partition)
// and let through again. Made with ip and nft (Debian's iproute2 and nftables), which must be
// there: a test that needs one fails without them. Its names carry this process's id, so tests
// that run at once never share one; the object removes them when it dies, and a namespace that a
// killed test process left behind is removed by the next one made.

#include <string>
#include <vector>

namespace kiv::testing {

class SeparateHost {
 public:
  SeparateHost();
  // Removes the namespace with its rules and the pair: processes still running inside it lose
  // their network.
  ~SeparateHost();
  SeparateHost(const SeparateHost&) = delete;
  SeparateHost& operator=(const SeparateHost&) = delete;

  // Whether it was made; when not, the test has a failure that says why.
  bool ready() const { return ready_; }
  // This host's address on the pair, where a server that the separate host reaches listens.
  const std::string& host_address() const { return host_address_; }
  // The program `argv` (by path) run inside the namespace.
  std::vector<std::string> inside(std::vector<std::string> argv) const;
  // Drops every packet between the separate host and this host, in both directions; heal() lets
  // them through again. Each is a failure of the test when nft refuses.
  void cut();
  void heal();

 private:
  std::string name_;
  std::string host_link_;
  std::string host_address_;
  bool ready_ = false;
};

}  // namespace kiv::testing
