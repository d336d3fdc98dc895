// Stands in for the local ADB server on 127.0.0.1 at an ephemeral port: it accepts every
// connection, keeps what each one sent and echoes it back, so a tunnel's bytes can be followed
// both ways. It runs on a thread of its own with its own io_context.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varnwick::share {

class AdbStandIn {
 public:
  AdbStandIn();
  ~AdbStandIn();
  AdbStandIn(const AdbStandIn&) = delete;
  AdbStandIn& operator=(const AdbStandIn&) = delete;

  boost::asio::ip::tcp::endpoint endpoint() const { return endpoint_; }

  // Connections accepted so far, in order.
  std::size_t connections() const;
  // Everything connection `index` has sent so far.
  std::string received(std::size_t index) const;
  // True once connection `index` has reached the end of its stream (the tunnel let go of it).
  bool ended(std::size_t index) const;
  // Closes every accepted connection, as an ADB server ending its side would.
  void closeConnections();

 private:
  struct Connection;
  void acceptNext();
  void readNext(const std::shared_ptr<Connection>& connection);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint endpoint_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::thread thread_;
};

}  // namespace varnwick::share
