// A TCP echo service on 127.0.0.1 at an ephemeral port, on its own thread: what a tunnel's far
// end looks like when no ADB server is needed.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <thread>

namespace varnwick::testing {

class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  boost::asio::ip::tcp::endpoint endpoint() const { return endpoint_; }
  // Connections accepted so far.
  int accepted() const { return accepted_; }

 private:
  boost::asio::io_context io_{1};
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint endpoint_;
  std::atomic<int> accepted_ = 0;
  std::thread thread_;
};

}  // namespace varnwick::testing
