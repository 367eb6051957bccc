#pragma once
// The address half of a TCP connect, shared by the TCP backends (tcp_linux.cc, tcp_win32.cc).
// Include it after the OS's socket headers: BSD sockets and Winsock declare the same structures and
// inet_pton, only in different headers.

#include "common/tcp.h"

namespace kiv {

// Fills storage for address and returns its length, or 0 for an address text that is not one.
template <typename Length>
Length fill_sockaddr(const SocketAddress& address, sockaddr_storage& storage) {
  storage = {};
  if (address.v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(address.port);
    if (::inet_pton(AF_INET6, address.ip.c_str(), &sa->sin6_addr) != 1) return 0;
    return sizeof(sockaddr_in6);
  }
  auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
  sa->sin_family = AF_INET;
  sa->sin_port = htons(address.port);
  if (::inet_pton(AF_INET, address.ip.c_str(), &sa->sin_addr) != 1) return 0;
  return sizeof(sockaddr_in);
}

}  // namespace kiv
