#include "nats_server.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/tcp.h"

namespace kiv::testing {
namespace {

constexpr char kServer[] = "/usr/sbin/nats-server";

}  // namespace

std::string small_account() {
  return "accounts { kiv: { jetstream: { max_file: 64MB, max_mem: 16MB },"
         " users: [ {user: kiv, password: kiv} ] } }\nno_auth_user: kiv\n";
}

NatsServer::NatsServer(std::string config, std::string host, bool own_jetstream)
    : config_(std::move(config)), host_(std::move(host)), own_jetstream_(own_jetstream) {
  start();
}

NatsServer::~NatsServer() = default;

void NatsServer::kill() {
  if (process_) process_->kill();
  process_.reset();
}

void NatsServer::start() {
  std::error_code ec;
  if (!std::filesystem::exists(kServer, ec)) {
    ADD_FAILURE() << kServer << " is missing: install Debian's nats-server (scripts/deps does)";
    return;
  }
  const auto file = dir_.path() / "server.conf";
  write_file(file,
             "host: " + host_ +
                 "\nport: " + (port_ == 0 ? std::string("-1") : std::to_string(port_)) + "\n" +
                 (own_jetstream_
                      ? "jetstream { store_dir: \"" + (dir_.path() / "store").string() + "\" }\n"
                      : std::string()) +
                 "http: \"" + host_ + ":-1\"\n" + config_ + "\n");
  process_ =
      std::make_unique<BackgroundProcess>(std::vector<std::string>{kServer, "-c", file.string()});
  std::string log;
  const bool ready = eventually(
      [&] {
        log = process_->err();
        return log.find("Server is ready") != std::string::npos;
      },
      std::chrono::seconds(20));
  ASSERT_TRUE(ready) << "nats-server did not start:\n" << log;
  const std::string listening = "Listening for client connections on " + host_ + ":";
  const auto at = log.find(listening);
  ASSERT_NE(at, std::string::npos) << log;
  port_ = static_cast<std::uint16_t>(std::stoi(log.substr(at + listening.size())));
  const std::string monitoring = "Starting http monitor on " + host_ + ":";
  const auto monitor_at = log.find(monitoring);
  ASSERT_NE(monitor_at, std::string::npos) << log;
  monitor_port_ = static_cast<std::uint16_t>(std::stoi(log.substr(monitor_at + monitoring.size())));
}

std::string NatsServer::monitor(const std::string& path) const {
  auto connection = tcp_connect({.ip = host_, .port = monitor_port_}, std::chrono::seconds(5));
  if (!connection) return {};
  if (!tcp_write_all(*connection, "GET " + path + " HTTP/1.0\r\nHost: " + host_ + "\r\n\r\n")) {
    return {};
  }
  // HTTP/1.0: the server closes the connection after its answer.
  const std::string answer = read_socket_to_end(connection->handle());
  const auto body = answer.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : answer.substr(body + 4);
}

NatsCluster::NatsCluster() {
  // The route ports are picked first, as each node names the others'.
  std::uint16_t routes[3] = {};
  for (auto& port : routes) {
    const auto listener = listen_on_loopback(&port);
    close_socket(listener);
  }
  for (int i = 0; i < 3; ++i) {
    std::string others;
    for (int j = 0; j < 3; ++j) {
      if (j == i) continue;
      if (!others.empty()) others.append(", ");
      others.append("nats://127.0.0.1:").append(std::to_string(routes[j]));
    }
    std::string config = "server_name: n";
    config.append(std::to_string(i))
        .append("\ncluster { name: kiv, listen: 127.0.0.1:")
        .append(std::to_string(routes[i]))
        .append(", routes: [")
        .append(others)
        .append("] }\n")
        .append(small_account());
    nodes_.push_back(std::make_unique<NatsServer>(config));
  }
}

std::string NatsCluster::urls() const {
  std::string urls;
  for (const auto& node : nodes_) {
    if (!urls.empty()) urls.push_back(',');
    urls.append(node->url());
  }
  return urls;
}

}  // namespace kiv::testing
