// The local HTTP control service: serves the page and the JSON API on a loopback port.
// Requests are handled one at a time, fully, in the order they arrive; connection I/O is
// asynchronous so that an idle or half-sent request never holds back another client.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>

#include "base/error_text.hpp"
#include "control/routes.hpp"

namespace varnwick::control {

struct ServiceLimits {
  std::size_t maxBodyBytes = 1024 * 1024;
  std::chrono::steady_clock::duration readTimeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration writeTimeout = std::chrono::seconds(30);
  // How long a refused request's unread rest is drained so that the refusal reaches its client.
  std::chrono::steady_clock::duration lingerTimeout = std::chrono::seconds(2);
  // And how much of it at most: a client that keeps sending past this is cut off, its answer
  // given up, rather than read on for the whole linger time.
  std::size_t lingerBytes = 4 * 1024 * 1024;
  // Connections served at once; one more is closed as soon as it is accepted, so that a flood
  // of idle sockets costs no more than this many buffers and the descriptors stay available.
  std::size_t maxConnections = 256;
};

class ControlService {
 public:
  ControlService(Routes routes, ServiceLimits limits = {});
  ControlService(const ControlService&) = delete;
  ControlService& operator=(const ControlService&) = delete;

  // Binds and listens; the error text is the socket layer's description.
  Result<boost::asio::ip::tcp::endpoint> open(const boost::asio::ip::tcp::endpoint& endpoint);
  // Serves on the calling thread until stop().
  void run();
  void stop();

 private:
  boost::asio::io_context io_{1};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  Routes routes_;
  ServiceLimits limits_;
};

// The program's control thread: opens the service on `endpoint` and serves until the process
// ends. When the port cannot be opened it writes "local UI error: {error}" to standard error
// and the thread ends; the rest of the program goes on.
void startControlServiceThread(const boost::asio::ip::tcp::endpoint& endpoint, Routes routes);

}  // namespace varnwick::control
