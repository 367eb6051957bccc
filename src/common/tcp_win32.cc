// TCP on Windows: Winsock, and the TCP table for a socket's owner.

#include "common/system_win32.h"

// Need windows.h first.
#include <winsock2.h>
#include <ws2tcpip.h>

// Need winsock2.h first.
#include <iphlpapi.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "common/tcp.h"
#include "common/tcp_backend.h"
#include "common/tcp_sockaddr.h"
#include "common/text.h"

namespace kiv {
namespace {

// Winsock is started once for the life of the process and never shut down, so connections and
// address parsing never race a cleanup.
bool winsock_ready() {
  static const bool ready = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

constexpr std::intptr_t kNoSocket = -1;

// The user a process runs as, from its token: none when the process cannot be opened, or its
// token cannot be read (a process of another user, or an elevated one when this is not).
std::optional<std::vector<unsigned char>> process_user_sid(HANDLE process) {
  HANDLE raw_token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw_token)) return std::nullopt;
  const Handle token(raw_token);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return std::nullopt;
  }
  const PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
  if (!::IsValidSid(sid)) return std::nullopt;
  const auto* bytes = static_cast<const unsigned char*>(sid);
  return std::vector<unsigned char>(bytes, bytes + ::GetLengthSid(sid));
}

// Whether `process` runs as the user of this process; none when the system does not tell.
std::optional<bool> runs_as_this_user(HANDLE process) {
  const auto owner = process_user_sid(process);
  static const std::optional<std::vector<unsigned char>> self =
      process_user_sid(::GetCurrentProcess());
  if (!owner || !self) return std::nullopt;
  // Two SIDs are equal exactly when their bytes are (what EqualSid compares).
  return *owner == *self;
}

// What the TCP table says of one socket: its state and the process that owns it.
struct TcpRow {
  DWORD state = 0;
  DWORD pid = 0;
};

// Whether this process runs under Wine, whose ntdll alone exports wine_get_version.
bool running_under_wine() {
  static const bool wine = [] {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

// The table of every TCP socket of one family with its owning process (or of the listening ones
// alone, a far shorter table where many connections are open), read whole: the system offers no
// lookup of one socket. None under Wine: it names no owner (every row has the pid 0), and to find
// that it searches the descriptors of every process of the host once per socket of the host,
// which on a busy machine takes tens of seconds (a join's start waited 19 s for one table among
// 430 processes).
template <typename Table>
std::optional<std::vector<unsigned char>> read_tcp_table(
    ULONG family, TCP_TABLE_CLASS table_class = TCP_TABLE_OWNER_PID_ALL) {
  if (running_under_wine()) return std::nullopt;
  std::vector<unsigned char> buffer(sizeof(Table));
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD result = ::GetExtendedTcpTable(buffer.data(), &size, FALSE, family, table_class, 0);
    if (result == NO_ERROR) return buffer;
    if (result != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    // Sockets come and go between the calls: ask with room to spare.
    buffer.resize(size + size / 4 + 1024);
  }
  return std::nullopt;
}

std::optional<TcpRow> find_tcp_row(const SocketAddress& local, const SocketAddress& remote) {
  sockaddr_storage local_storage, remote_storage;
  if (fill_sockaddr<int>(local, local_storage) == 0 ||
      fill_sockaddr<int>(remote, remote_storage) == 0) {
    return std::nullopt;
  }
  // Ports stand in the low 16 bits in network order, as in a socket address.
  const auto port_of = [](DWORD port) { return static_cast<u_short>(port & 0xFFFF); };
  const TCP_TABLE_CLASS table_class =
      remote.port == 0 ? TCP_TABLE_OWNER_PID_LISTENER : TCP_TABLE_OWNER_PID_ALL;
  if (!local.v6) {
    const auto& l = reinterpret_cast<const sockaddr_in&>(local_storage);
    const auto& r = reinterpret_cast<const sockaddr_in&>(remote_storage);
    const auto buffer = read_tcp_table<MIB_TCPTABLE_OWNER_PID>(AF_INET, table_class);
    if (!buffer) return std::nullopt;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer->data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = table->table[i];
      const bool listening = row.dwState == MIB_TCP_STATE_LISTEN;
      if (row.dwLocalAddr == l.sin_addr.s_addr && port_of(row.dwLocalPort) == l.sin_port &&
          listening == (remote.port == 0) &&
          (listening ||
           (row.dwRemoteAddr == r.sin_addr.s_addr && port_of(row.dwRemotePort) == r.sin_port))) {
        return TcpRow{row.dwState, row.dwOwningPid};
      }
    }
    return std::nullopt;
  }
  const auto& l = reinterpret_cast<const sockaddr_in6&>(local_storage);
  const auto& r = reinterpret_cast<const sockaddr_in6&>(remote_storage);
  const auto buffer = read_tcp_table<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, table_class);
  if (!buffer) return std::nullopt;
  const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer->data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
    const bool listening = row.dwState == MIB_TCP_STATE_LISTEN;
    if (std::memcmp(row.ucLocalAddr, &l.sin6_addr, 16) == 0 &&
        port_of(row.dwLocalPort) == l.sin6_port && listening == (remote.port == 0) &&
        (listening || (std::memcmp(row.ucRemoteAddr, &r.sin6_addr, 16) == 0 &&
                       port_of(row.dwRemotePort) == r.sin6_port))) {
      return TcpRow{row.dwState, row.dwOwningPid};
    }
  }
  return std::nullopt;
}

void close_socket(std::intptr_t handle) {
  if (handle != kNoSocket) ::closesocket(static_cast<SOCKET>(handle));
}

}  // namespace

bool is_ip_address(const std::string& ip, bool v6) {
  unsigned char buffer[sizeof(IN6_ADDR)];
  return winsock_ready() && ::inet_pton(v6 ? AF_INET6 : AF_INET, ip.c_str(), buffer) == 1;
}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
  if (this != &other) {
    close_socket(handle_);
    handle_ = other.handle_;
    other.handle_ = kNoSocket;
  }
  return *this;
}

TcpConnection::~TcpConnection() {
  close_socket(handle_);
}

std::optional<TcpConnection> tcp_connect(const SocketAddress& address,
                                         std::chrono::milliseconds limit) {
  if (!winsock_ready()) return std::nullopt;
  sockaddr_storage storage;
  const auto length = fill_sockaddr<int>(address, storage);
  if (length == 0) return std::nullopt;
  // Not inheritable: a child started meanwhile must not hold the connection open.
  const SOCKET s = ::WSASocketW(storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::nullopt;
  TcpConnection connection(static_cast<std::intptr_t>(s));
  u_long non_blocking = 1;
  if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) return std::nullopt;
  if (::connect(s, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return std::nullopt;
    // A refused connection shows in the exception set, a made one in the write set. A refusal
    // and a time-out have the same outcome.
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
    timeval timeout{static_cast<long>(whole / 1000000), static_cast<long>(whole % 1000000)};
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    if (::select(0, nullptr, &writable, &failed, &timeout) <= 0) return std::nullopt;
    if (FD_ISSET(s, &failed) || !FD_ISSET(s, &writable)) return std::nullopt;
    int error = 0;
    int error_length = sizeof error;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &error_length) !=
            0 ||
        error != 0) {
      return std::nullopt;
    }
  }
  u_long blocking = 0;
  if (::ioctlsocket(s, FIONBIO, &blocking) != 0) return std::nullopt;
  return connection;
}

Result<void, std::string> tcp_write_all(TcpConnection& connection, std::string_view bytes) {
  const auto s = static_cast<SOCKET>(connection.handle());
  while (!bytes.empty()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20));
    const int n = ::send(s, bytes.data(), chunk, 0);
    if (n == SOCKET_ERROR) return unexpected(windows_error("send", ::WSAGetLastError()));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool tcp_shutdown_send(TcpConnection& connection) {
  return ::shutdown(static_cast<SOCKET>(connection.handle()), SD_SEND) == 0;
}

TcpRead tcp_read_and_drop(TcpConnection& connection, std::chrono::microseconds within) {
  const auto s = static_cast<SOCKET>(connection.handle());
  timeval timeout{static_cast<long>(within.count() / 1000000),
                  static_cast<long>(within.count() % 1000000)};
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  if (::select(0, &readable, nullptr, nullptr, &timeout) <= 0) return TcpRead::Failed;
  char buffer[256];
  const int got = ::recv(s, buffer, sizeof buffer, 0);
  if (got == 0) return TcpRead::Closed;
  if (got == SOCKET_ERROR) return TcpRead::Failed;
  return TcpRead::Data;
}

SocketOwner tcp_socket_owner(const SocketAddress& local, const SocketAddress& remote) {
  if (local.v6 != remote.v6 || !winsock_ready()) return SocketOwner::Unknown;
  const auto row = find_tcp_row(local, remote);
  if (!row) return SocketOwner::Unknown;
  if (row->state == MIB_TCP_STATE_TIME_WAIT) return SocketOwner::Closed;
  // Wine gives every socket the owner 0, its own included.
  if (row->pid == 0) return SocketOwner::Unknown;
  const Handle process(::OpenProcess(kQueryLimitedInformation, FALSE, row->pid));
  if (!process.valid()) return SocketOwner::Unknown;
  const auto same = runs_as_this_user(process.get());
  if (!same) return SocketOwner::Unknown;
  return *same ? SocketOwner::ThisUser : SocketOwner::OtherUser;
}

ListenerHolder tcp_listener_holder(const SocketAddress& address, std::uint32_t pid) {
  if (!winsock_ready()) return ListenerHolder::Unknown;
  const auto row =
      find_tcp_row(address, SocketAddress{address.v6 ? "::" : "0.0.0.0", 0, address.v6});
  if (!row) {
    // Nothing listens there, unless the table itself could not be read.
    const bool table_read =
        address.v6 ? read_tcp_table<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, TCP_TABLE_OWNER_PID_LISTENER)
                         .has_value()
                   : read_tcp_table<MIB_TCPTABLE_OWNER_PID>(AF_INET, TCP_TABLE_OWNER_PID_LISTENER)
                         .has_value();
    return table_read ? ListenerHolder::Other : ListenerHolder::Unknown;
  }
  // Wine gives every socket the owner 0: it does not tell.
  if (row->pid == 0) return ListenerHolder::Unknown;
  if (row->pid != pid) return ListenerHolder::Other;
  const Handle process(::OpenProcess(kQueryLimitedInformation, FALSE, row->pid));
  if (!process.valid()) return ListenerHolder::Other;
  const auto same = runs_as_this_user(process.get());
  if (!same) return ListenerHolder::Unknown;
  return *same ? ListenerHolder::Confirmed : ListenerHolder::Other;
}

}  // namespace kiv
