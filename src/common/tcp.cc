// What the backends share: reading a socket address, and the wait for an orderly close over the
// backends' two steps of it.

#include "common/tcp.h"

#include "common/tcp_backend.h"
#include "common/text.h"

namespace kiv {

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

}  // namespace kiv
