#pragma once
// TCP connections with time limits, socket addresses, and who owns a socket of this machine.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kiv {

// An IP socket address: dotted IPv4 with ":port", or an IPv6 address in brackets with ":port".
// Host names are not resolved.
struct SocketAddress {
  std::string ip;  // without brackets
  std::uint16_t port = 0;
  bool v6 = false;
};

std::optional<SocketAddress> parse_socket_address(std::string_view text);

// Whether `ip` is an IPv6 (v6) or dotted IPv4 address in the system's own reading.
bool is_ip_address(const std::string& ip, bool v6);

// An open TCP connection; closed when it goes out of scope. Move-only.
class TcpConnection {
 public:
  TcpConnection(TcpConnection&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  TcpConnection& operator=(TcpConnection&& other) noexcept;
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;
  ~TcpConnection();

  // The OS's socket, for a caller that waits on it with the OS's own calls (the tests do); it
  // stays this connection's.
  std::intptr_t handle() const { return handle_; }

 private:
  explicit TcpConnection(std::intptr_t handle) : handle_(handle) {}
  friend std::optional<TcpConnection> tcp_connect(const SocketAddress& address,
                                                  std::chrono::milliseconds limit);

  std::intptr_t handle_;
};

// Connects within `limit`; none when refused, unreachable or not made in time.
std::optional<TcpConnection> tcp_connect(const SocketAddress& address,
                                         std::chrono::milliseconds limit);

// Writes all bytes, completing partial writes. Returns the OS error's description on failure.
Result<void, std::string> tcp_write_all(TcpConnection& connection, std::string_view bytes);

// Ends the sending side of the connection, then waits up to `limit` for the peer to close it in
// order (bytes the peer sends meanwhile are read and ignored). True when it did; false when the
// peer reset the connection, an error occurred or the time passed. A receiver of frames closes
// in order only once the message is stored, and resets the connection in every other case (also
// when it dies), so true means the message is in its keeping.
bool tcp_await_orderly_close(TcpConnection& connection, std::chrono::milliseconds limit);

// Ends the sending side of the connection: the peer reads the end of the stream, and this side
// can still read. False on an error.
bool tcp_shutdown_send(TcpConnection& connection);

// Who made a TCP socket of this machine.
enum class SocketOwner {
  ThisUser,   // a process of the user this process runs as
  OtherUser,  // a process of another user
  Closed,     // its process has closed it (it waits out its end): no process owns it now
  Unknown,    // no socket has those ends, or the system does not tell this process its owner
};

// The owner of the TCP socket on this machine whose own end is `local` and whose other end is
// `remote`, found by that exact pair; a listening socket has 0.0.0.0:0 (or [::]:0) as `remote`.
// For a connection this process accepted, the peer's socket has the peer's address as its own
// end and the accepted socket's address as its other. Both ends are of one family.
SocketOwner tcp_socket_owner(const SocketAddress& local, const SocketAddress& remote);

// Who holds the TCP socket that listens at `address` on this machine, asked of a process.
enum class ListenerHolder {
  Confirmed,  // the process holds it, and runs as the user this process runs as
  Other,      // nothing listens there, or another process holds it, or another user's
  Unknown,    // the system does not tell this process who holds it
};

// Whether the process `pid` holds the socket listening at `address`. Linux finds the socket's
// owner and inode through the kernel's socket diagnostics and that inode among the process's
// descriptors; Windows takes the owning process from the TCP table and compares its user's SID
// with this process's.
ListenerHolder tcp_listener_holder(const SocketAddress& address, std::uint32_t pid);

}  // namespace kiv
