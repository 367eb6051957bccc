#pragma once
// A real TCP listener on 127.0.0.1 for tests: it accepts connections on a thread and keeps the
// bytes each one sent until the peer closed it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kiv::testing {

class TcpListener {
 public:
  // `connections` is how many connections the thread accepts before it stops.
  explicit TcpListener(int connections = 1) : expected_(connections) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, connections] {
      for (int i = 0; i < connections; ++i) {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        std::string data;
        char buffer[4096];
        for (ssize_t n; (n = ::read(client, buffer, sizeof buffer)) > 0;) {
          data.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(client);
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(std::move(data));
        done_.notify_all();
      }
    });
  }
  ~TcpListener() { stop(); }
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Waits (up to 5 seconds) until the expected connections have been read, then stops
  // listening and returns what each connection sent.
  std::vector<std::string> received() {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      done_.wait_for(lock, std::chrono::seconds(5),
                     [this] { return static_cast<int>(received_.size()) == expected_; });
    }
    stop();
    return received_;
  }

 private:
  void stop() {
    if (thread_.joinable()) {
      ::shutdown(fd_, SHUT_RDWR);  // wakes a pending accept when fewer connections came
      thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  int expected_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<std::string> received_;
};

// A loopback port on which nothing listens (bound, then closed again).
inline std::uint16_t refused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace kiv::testing
