// TCP on Linux: BSD sockets, and the kernel's socket diagnostics for a socket's owner.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include "common/system_linux.h"
#include "common/tcp.h"
#include "common/tcp_backend.h"
#include "common/tcp_sockaddr.h"

namespace kiv {

bool is_ip_address(const std::string& ip, bool v6) {
  unsigned char buffer[sizeof(in6_addr)];
  return ::inet_pton(v6 ? AF_INET6 : AF_INET, ip.c_str(), buffer) == 1;
}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

TcpConnection::~TcpConnection() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::optional<TcpConnection> tcp_connect(const SocketAddress& address,
                                         std::chrono::milliseconds limit) {
  sockaddr_storage storage;
  const auto length = fill_sockaddr<socklen_t>(address, storage);
  if (length == 0) return std::nullopt;
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  TcpConnection connection(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd, POLLOUT, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      break;
    }
    int error = 0;
    socklen_t error_length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) != 0 || error != 0) {
      return std::nullopt;
    }
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
  return connection;
}

Result<void, std::string> tcp_write_all(TcpConnection& connection, std::string_view bytes) {
  const int fd = static_cast<int>(connection.handle());
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(posix_error("send", errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool tcp_shutdown_send(TcpConnection& connection) {
  return ::shutdown(static_cast<int>(connection.handle()), SHUT_WR) == 0;
}

TcpRead tcp_read_and_drop(TcpConnection& connection, std::chrono::microseconds within) {
  const int fd = static_cast<int>(connection.handle());
  pollfd p{fd, POLLIN, 0};
  const int n =
      ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(within).count()));
  if (n < 0 && errno == EINTR) return TcpRead::Data;
  if (n <= 0) return TcpRead::Failed;
  char buffer[256];
  const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
  if (got == 0) return TcpRead::Closed;
  if (got < 0 && errno != EINTR && errno != EAGAIN) return TcpRead::Failed;
  return TcpRead::Data;
}

namespace {

// What the kernel's socket diagnostics tell of one socket.
struct DiagSocket {
  std::uint8_t state = 0;   // TCP_LISTEN (10) for a listening socket
  std::uint32_t uid = 0;    // its owner
  std::uint32_t inode = 0;  // 0 once no process holds it
};

// The kernel's socket diagnostics answer an exact lookup by the socket's two ends with the one
// socket, its state and its owner's uid: no walk through every socket of the machine, as a read
// of /proc/net/tcp would be. None when the system does not tell; a value holding none when it
// says that no socket has those ends.
std::optional<std::optional<DiagSocket>> diag_lookup(const SocketAddress& local,
                                                     const SocketAddress& remote) {
  if (local.v6 != remote.v6) return std::nullopt;
  const int family = local.v6 ? AF_INET6 : AF_INET;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = static_cast<__u8>(family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  inet_diag_sockid& id = request.body.id;
  id.idiag_sport = htons(local.port);
  id.idiag_dport = htons(remote.port);
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (::inet_pton(family, local.ip.c_str(), id.idiag_src) != 1 ||
      ::inet_pton(family, remote.ip.c_str(), id.idiag_dst) != 1) {
    return std::nullopt;
  }

  const Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return std::nullopt;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t n;
  do {
    n = ::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof request)) return std::nullopt;
  // The kernel answers while it takes the request, so the answer waits already: never block.
  alignas(nlmsghdr) char answer[8192];
  do {
    n = ::recv(fd.get(), answer, sizeof answer, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  // One message: the socket, or an error (ENOENT when no socket has those ends).
  const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
  if (!NLMSG_OK(header, static_cast<unsigned>(n))) return std::nullopt;
  if (header->nlmsg_type == NLMSG_ERROR && header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) &&
      static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error == -ENOENT) {
    return std::optional<DiagSocket>();
  }
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::nullopt;
  }
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  return std::optional<DiagSocket>(
      DiagSocket{found->idiag_state, found->idiag_uid, found->idiag_inode});
}

// Whether one of the process's descriptors is the socket of that inode; false also when its
// descriptors cannot be looked at (it is gone, or not this user's).
bool process_holds_socket(std::uint32_t pid, std::uint32_t inode) {
  if (!representable_pid(pid)) return false;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return false;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  bool held = false;
  while (const dirent* entry = ::readdir(listing)) {
    char target[64];
    const ssize_t length = ::readlinkat(::dirfd(listing), entry->d_name, target, sizeof target);
    if (length > 0 && std::string_view(target, static_cast<std::size_t>(length)) == wanted) {
      held = true;
      break;
    }
  }
  ::closedir(listing);
  return held;
}

constexpr std::uint8_t kTcpListen = 10;

}  // namespace

SocketOwner tcp_socket_owner(const SocketAddress& local, const SocketAddress& remote) {
  const auto looked_up = diag_lookup(local, remote);
  if (!looked_up || !*looked_up) return SocketOwner::Unknown;
  const DiagSocket& found = **looked_up;
  // No inode: no process holds the socket any more. Once it only waits out its end the kernel
  // reports uid 0 for it, which would pass for root's.
  if (found.inode == 0) return SocketOwner::Closed;
  return found.uid == ::geteuid() ? SocketOwner::ThisUser : SocketOwner::OtherUser;
}

ListenerHolder tcp_listener_holder(const SocketAddress& address, std::uint32_t pid) {
  const auto looked_up =
      diag_lookup(address, SocketAddress{address.v6 ? "::" : "0.0.0.0", 0, address.v6});
  if (!looked_up) return ListenerHolder::Unknown;
  if (!*looked_up) return ListenerHolder::Other;  // nothing listens there
  const DiagSocket& found = **looked_up;
  if (found.state != kTcpListen || found.inode == 0 || found.uid != ::geteuid()) {
    return ListenerHolder::Other;
  }
  return process_holds_socket(pid, found.inode) ? ListenerHolder::Confirmed : ListenerHolder::Other;
}

}  // namespace kiv
