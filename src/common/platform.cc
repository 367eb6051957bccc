// The portable part of the platform module; the OS calls are in platform_<os>.cc.

#include "common/platform.h"

#include <system_error>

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
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  address.ip = std::string(host);
  address.port = static_cast<std::uint16_t>(value);
  if (!is_ip_address(address.ip, address.v6)) return std::nullopt;
  return address;
}

}  // namespace kiv
