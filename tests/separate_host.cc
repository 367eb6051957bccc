#include "separate_host.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>

#include "support.h"

namespace kiv::testing {
namespace {

constexpr char kIp[] = "/usr/sbin/ip";
constexpr char kNft[] = "/usr/sbin/nft";
constexpr char kPrefix[] = "kivtest-";
constexpr char kTable[] = "kiv_cut";

std::string namespace_name(long pid, int n) {
  return kPrefix + std::to_string(pid) + "-" + std::to_string(n);
}

// Interface names have at most 15 bytes.
std::string link_name(const char* side, long pid, int n) {
  return std::string(side) + std::to_string(pid) + "x" + std::to_string(n);
}

// A /30 of 198.18.0.0/15, the range kept for tests of networks, chosen by the process and its
// count so that tests running at once take different ones: the address `host` within it.
std::string address(long pid, int n, int host) {
  const long offset = (((pid % 8192) * 4 + n % 4) * 4) + host;
  return "198." + std::to_string(18 + (offset >> 16)) + "." + std::to_string((offset >> 8) & 255) +
         "." + std::to_string(offset & 255);
}

bool run(const std::vector<std::string>& argv, std::string_view input = {}) {
  const auto result = run_command(argv, input);
  if (result.exit_code == 0) return true;
  std::string shown;
  for (const auto& a : argv) shown += a + " ";
  ADD_FAILURE() << shown << "failed (" << result.exit_code << "): " << result.err << result.out;
  return false;
}

// Removes the namespaces (and their pairs) of test processes that are gone: a test killed
// before its fixture ended leaves them.
void remove_left_behind() {
  const auto list = run_command({kIp, "netns", "list"});
  std::istringstream lines(list.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(kPrefix)) continue;
    const std::string name = line.substr(0, line.find(' '));
    const auto dash = name.find('-', sizeof kPrefix - 1);
    if (dash == std::string::npos) continue;
    const std::string pid = name.substr(sizeof kPrefix - 1, dash - (sizeof kPrefix - 1));
    std::error_code ec;
    if (pid.empty() || std::filesystem::exists("/proc/" + pid, ec)) continue;
    (void)run_command({kIp, "link", "del", "kvh" + pid + "x" + name.substr(dash + 1)});
    (void)run_command({kIp, "netns", "del", name});
  }
}

}  // namespace

SeparateHost::SeparateHost() {
  for (const char* tool : {kIp, kNft}) {
    std::error_code ec;
    if (!std::filesystem::exists(tool, ec)) {
      ADD_FAILURE() << tool << " is missing: install iproute2 and nftables (scripts/deps does)";
      return;
    }
  }
  remove_left_behind();
  static std::atomic<int> made{0};
  const int n = made++;
  const long pid = static_cast<long>(::getpid());
  name_ = namespace_name(pid, n);
  host_link_ = link_name("kvh", pid, n);
  host_address_ = address(pid, n, 1);
  const std::string inside_link = link_name("kvn", pid, n);
  const std::string inside_address = address(pid, n, 2);
  ready_ = run({kIp, "netns", "add", name_}) &&
           run({kIp, "link", "add", host_link_, "type", "veth", "peer", "name", inside_link,
                "netns", name_}) &&
           run({kIp, "addr", "add", host_address_ + "/30", "dev", host_link_}) &&
           run({kIp, "link", "set", host_link_, "up"}) &&
           run({kIp, "-n", name_, "addr", "add", inside_address + "/30", "dev", inside_link}) &&
           run({kIp, "-n", name_, "link", "set", inside_link, "up"}) &&
           // A join there listens on its own loopback.
           run({kIp, "-n", name_, "link", "set", "lo", "up"});
}

SeparateHost::~SeparateHost() {
  if (!host_link_.empty()) (void)run_command({kIp, "link", "del", host_link_});
  if (!name_.empty()) (void)run_command({kIp, "netns", "del", name_});
}

std::vector<std::string> SeparateHost::inside(std::vector<std::string> argv) const {
  argv.insert(argv.begin(), {kIp, "netns", "exec", name_});
  return argv;
}

void SeparateHost::cut() {
  const std::string rules = std::string("table inet ") + kTable +
                            " {\n"
                            "  chain in { type filter hook input priority 0; policy accept;\n"
                            "    ip saddr " +
                            host_address_ +
                            " drop; }\n"
                            "  chain out { type filter hook output priority 0; policy accept;\n"
                            "    ip daddr " +
                            host_address_ + " drop; }\n}\n";
  run(inside({kNft, "-f", "-"}), rules);
}

void SeparateHost::heal() {
  run(inside({kNft, "delete", "table", "inet", kTable}));
}

}  // namespace kiv::testing
