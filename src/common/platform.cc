// The portable part of the platform module; the OS calls are in platform_<os>.cc.

#include "common/platform.h"

#include <system_error>

#include "common/text.h"

namespace kiv {
namespace {

// The process a record names already runs when the record is written (its pid is known only
// once it runs), so its start never follows the record's modification time by more than the two
// clocks disagree: file systems store times coarsely (FAT to 2 s, some runtimes read whole
// seconds) and process start times come in clock ticks.
constexpr std::chrono::seconds kStartAfterRecordSlack{2};

bool started_after_record(std::uint32_t pid, const std::filesystem::path& record) {
  const auto started = process_start_time(pid);
  if (!started) return false;
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(record, ec);
  if (ec) return false;
  return *started - written > kStartAfterRecordSlack;
}

}  // namespace

bool is_recorded_pid_alive(std::uint32_t pid, const std::filesystem::path& record) {
  return is_pid_alive(pid) && !started_after_record(pid, record);
}

bool is_process_running_as(std::uint32_t pid, const std::string& identity) {
  if (identity.empty()) return is_pid_alive(pid);
  const auto now = process_identity(pid);
  return now && *now == identity;
}

void terminate_recorded_pid(std::uint32_t pid, const std::filesystem::path& record) {
  if (!started_after_record(pid, record)) terminate_pid(pid);
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress address;
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    address.v6 = true;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // At most five digits: a port is never written with leading zeros beyond that.
  const auto value = port.size() > 5 ? std::nullopt : parse_decimal(port, 65535);
  if (!value) return std::nullopt;
  address.ip = std::string(host);
  address.port = static_cast<std::uint16_t>(*value);
  if (!is_ip_address(address.ip, address.v6)) return std::nullopt;
  return address;
}

bool tcp_await_orderly_close(TcpConnection& connection, std::chrono::milliseconds limit) {
  if (!tcp_shutdown_send(connection)) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Rounded up, so that the wait never ends before the limit.
    const auto left =
        std::chrono::ceil<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    switch (tcp_read_and_drop(connection, left)) {
      case TcpRead::Data:
        continue;
      case TcpRead::Closed:
        return true;
      case TcpRead::Failed:
        return false;
    }
  }
}

std::string machine_name() {
  const EnvVar computer = read_env("COMPUTERNAME");
  if (computer.text && !computer.text->empty()) return *computer.text;
  if (auto host = host_name()) {
    std::string name(trim_unicode(*host));
    if (!name.empty()) return name;
  }
  return "unknown";
}

}  // namespace kiv
