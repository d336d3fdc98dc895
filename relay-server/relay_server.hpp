// The relay server: accepts WebSocket connections on one address and serves them on a fixed
// number of worker threads, each running its own io_context.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "control/error_text.hpp"
#include "relay-server/connection_limiter.hpp"
#include "relay-server/device_registry.hpp"
#include "relay-server/relay_context.hpp"
#include "relay-server/session_set.hpp"
#include "relay-server/token_list.hpp"

namespace varnwick::relay_server {

struct RelayConfig {
  boost::asio::ip::tcp::endpoint listen;
  PortRange ports;
  std::size_t threads = 2;
  RelayLimits limits;
};

class RelayServer {
 public:
  // `tls` null: plain WebSocket, for running behind a TLS-terminating proxy.
  RelayServer(RelayConfig config, TokenList tokens, std::shared_ptr<boost::asio::ssl::context> tls);
  // Stops and waits, if that has not happened yet.
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Binds and listens; the endpoint actually bound (port 0 gives an ephemeral port).
  Result<boost::asio::ip::tcp::endpoint> open();
  // Starts the worker threads; returns at once.
  void start();
  // Stops accepting and drops every connection; callable from any thread.
  void stop();
  // Waits until every connection has ended and the workers are gone.
  void wait();

 private:
  struct Worker {
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    SessionSet sessions;
    std::thread thread;
  };

  boost::asio::awaitable<void> acceptConnections();

  RelayConfig config_;
  TokenList tokens_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  ConnectionLimiter limiter_;
  DeviceRegistry registry_;
  RelayContext context_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
};

}  // namespace varnwick::relay_server
