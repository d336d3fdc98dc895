// A plain TCP forwarder on 127.0.0.1: every connection it accepts is joined to a new connection
// to a target, bytes passed unchanged both ways, and both are closed when either side ends.
// Tests put it on a fixed port in front of a peer that listens on an ephemeral one (the real
// program reaches the relay only at its built-in address). Each direction holds one 16 KiB
// buffer, so a target that stops reading stops the forwarder reading too.
//
// Given a one-way delay it plays a long link instead: every byte is released that much later in
// its direction, and a new connection's first bytes wait a whole round trip more, as they would
// behind the TCP handshake. Each direction then holds at most 1 MiB in transit.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <thread>

namespace varnwick::testing {

class TcpForwarder {
 public:
  // Listens at once (0 picks an ephemeral port); runs on a thread of its own.
  TcpForwarder(std::uint16_t listenPort, boost::asio::ip::tcp::endpoint target,
               std::chrono::milliseconds oneWayDelay = std::chrono::milliseconds(0));
  // Stops listening and closes every connection.
  ~TcpForwarder();
  TcpForwarder(const TcpForwarder&) = delete;
  TcpForwarder& operator=(const TcpForwarder&) = delete;

  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  boost::asio::io_context io_{1};
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint target_;
  std::chrono::milliseconds oneWayDelay_;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace varnwick::testing
