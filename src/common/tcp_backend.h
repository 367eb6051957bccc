#pragma once
// For the platform layer's own files, not for its callers: the step of the wait for an orderly
// close (tcp.cc) that differs by OS.

#include <chrono>

#include "common/tcp.h"

namespace kiv {

// What one wait-and-read found: Data (bytes read and dropped, or the wait was interrupted: wait
// on), Closed (the peer's orderly end), Failed (a reset, an error, or nothing within the time).
enum class TcpRead { Data, Closed, Failed };
TcpRead tcp_read_and_drop(TcpConnection& connection, std::chrono::microseconds within);

}  // namespace kiv
