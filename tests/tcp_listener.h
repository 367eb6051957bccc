#pragma once
// A real TCP listener on 127.0.0.1 for tests: it accepts connections on a thread and keeps the
// bytes each one sent until the peer closed it. The socket calls are the OS's (support.h).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace kiv::testing {

class TcpListener {
 public:
  // `connections` is how many connections the thread accepts before it stops.
  explicit TcpListener(int connections = 1) : expected_(connections) {
    socket_ = listen_on_loopback(&port_);
    if (socket_ == -1) return;
    thread_ = std::thread([this, connections] {
      for (int i = 0; i < connections;) {
        // Waits in short steps so that stop() can end the thread on every OS (closing or
        // shutting down a socket does not wake a blocked accept everywhere).
        if (stopping_) return;
        if (!socket_readable(socket_, 20)) continue;
        const std::intptr_t client = accept_connection(socket_);
        if (client == -1) continue;
        std::string data = read_socket_to_end(client);
        close_socket(client);
        ++i;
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
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    close_socket(socket_);
    socket_ = -1;
  }

  std::intptr_t socket_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  int expected_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<std::string> received_;
};

// A loopback port on which nothing listens (bound, then closed again).
inline std::uint16_t refused_port() {
  std::uint16_t port = 0;
  close_socket(listen_on_loopback(&port));
  return port;
}

}  // namespace kiv::testing
